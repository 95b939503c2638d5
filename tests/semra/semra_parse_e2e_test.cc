// SEMRA's statements through qor into the run record: a table of programs,
// one row per statement form and option, each with what the run record (or
// a statement's lists) must hold afterwards; and the programs the parser or
// the initialisation refuses, with their messages and exit codes.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/semra/semra_fixture.h"

namespace qor::test {
namespace {

// One program: the PROC SEMRA statement and the statements after it, and
// the expected entries. A key names a field of the run record (its value;
// "." for a missing value), "$name" its text, "#KEYWORD slot kind" the items
// of a statement's list (as "int16", "numbers", "names", "number", "text",
// "flags"), "@name" a field of the group's moment record, "!set/number" a
// message that must be logged, "exit" the exit status when not 0.
struct ParseCase {
  // Non-owning: one test passes the characters of a temporary string, which live only until Check
  // returns, so Check must not keep this pointer.
  const char* program;
  // A vector and not a map, so entries are checked in the order written. An "exit" entry may stand
  // anywhere among them, because Check looks for it in a pass of its own before the run. For
  // "!set/number" entries the second string is not looked at and is left empty.
  std::vector<std::pair<const char*, const char*>> expect;
};

// Adds only the table check to the fixture. Running a program and reading back its records, lists
// and log come from SemraTest, so a new kind of key needs a new branch in Check and a matching
// reader there.
class semra_parse_e2e : public SemraTest {
 protected:
  // Runs one row's program once and then compares its entries against what that run left behind.
  // The status comparison ends Check when it fails, whereas a wrong entry is only reported, so one
  // run can show several wrong fields. Either way the caller's loop goes on to its next row.
  void Check(const ParseCase& c) {
    SCOPED_TRACE(c.program);
    // A row without an "exit" entry therefore also demands status 0. A row whose program is meant
    // to fail or to end with a warning status has to say so.
    int exit = 0;
    // The wanted status has to be known before the program runs, hence a separate pass over the
    // entries. If "exit" were given twice, the last one would count.
    for (const auto& [key, want] : c.expect)
      if (std::string(key) == "exit") exit = std::stoi(want);
    // A fatal assertion in a void function returns from Check, so the entries of a run with the
    // wrong status are not compared. The log goes into the failure message, where the unexpected
    // note or error can be read.
    ASSERT_EQ(RunSemra(c.program), exit) << Log();
    // The entries are also compared for rows that expect a failing status: a program ending with
    // 255 must still have filled its statement lists as the row says.
    for (const auto& [key, want] : c.expect) {
      const std::string k = key, w = want;
      // Already compared above. Without this skip the key would reach the last branch and be read
      // as a numeric field called "exit".
      if (k == "exit") continue;
      if (k[0] == '$') {
        // The text is compared character for character, including the single blanks between the
        // names of a list.
        EXPECT_EQ(FieldText(k.substr(1)), w) << k;
      } else if (k[0] == '#') {
        EXPECT_EQ(Slot(k.substr(1)), w) << k;
      } else if (k[0] == '!') {
        // For "!352/73" the slash is at index 4, so the three characters after the mark give set
        // 352 and the rest gives number 73. The slash is required: without it the second
        // conversion would start at the "!" and std::stoi would throw.
        const size_t slash = k.find('/');
        EXPECT_TRUE(Logged(std::stoi(k.substr(1, slash - 1)), std::stoi(k.substr(slash + 1)))) << k;
      } else {
        // "@nobs_used" is read from the group's moment record as nobs_used, with the mark cut off.
        // A key without any mark is passed on whole and looked up in the run record.
        const double v = k[0] == '@' ? Field(k.substr(1), "MomentRecord") : Field(k);
        // The missing value has to be handled before std::stod, which throws on ".". It also needs
        // its own test, since a missing value is a NaN and a NaN equals nothing, itself included.
        // Other numbers may differ by a few units in the last place, so "1e-6" can be written in
        // any spelling that std::stod accepts.
        if (w == ".")
          EXPECT_TRUE(std::isnan(v)) << k << " = " << v;
        else
          EXPECT_DOUBLE_EQ(v, std::stod(w)) << k;
      }
    }
  }
};

// Follows options of the PROC statement, and the NLOPTIONS switches that act on the same fields,
// into the run record. The first row fixes the defaults, and the later rows state mainly what
// their option changes. Several rows pin down side effects: METHOD=NO also sets nomod and
// nostderr, and PSHORT switches the standard errors off unless OUTRAM= or PCOV needs them.
TEST_F(semra_parse_e2e, ProcedureOptionsGoToTheRunRecord) {
  // The counts follow from the model. Four variables give 4*5/2 = 10 moments and 10*11/2 = 55
  // weights, and FACTOR N=0 leaves four unique variances as parameters, so df is 10 - 4 = 6.
  // DFREDUCE=3 lowers that to 3, NODIAG drops the four diagonal moments and leaves 6 - 4 = 2, and
  // AUG adds Intercept for 5 variables and 15 moments. EDF=99 means 100 observations, 99 with
  // NOINT and 97 with RDF=3. The alpha fields hold half the option: ALPHARMS=0.2 is kept as 0.1.
  const ParseCase cases[] = {
      {"proc semra data=hs; var x1-x4; factor n=0; run;",
       {{"method", "4"}, {"$vardef", "DF"}, {"singular", "1.0536712127723509e-08"}, {"start_value", "0.5"},
        {"slmw", "0.05"}, {"ridge", "0"}, {"wridge", "0"}, {"edf", "."}, {"rdf", "."}, {"demphas", "."},
        {"wpenalty", "."}, {"nobs_option", "."}, {"alpha_rms_half", "0.05"}, {"alpha_ecv_half", "0.05"},
        {"asycov", "0"}, {"n_var", "4"}, {"n", "4"}, {"n_moments", "10"}, {"n_wgt", "55"}, {"df", "6"},
        {"simple", "1"}, {"pinitial", "1"}, {"print_model", "1"}, {"pestim", "1"}, {"print_fit", "1"},
        {"nomod", "1"}, {"modification", "0"}, {"r_pstderr", "1"}, {"r_phistory", "1"}, {"r_psummary", "1"},
        {"r_cov_wanted", "1"}, {"raw_data", "1"}, {"#SEMRA 1 int16", "5 6 7 8"}, {"#SEMRA 9 int16", "5 6 7 8"}}},
      {"proc semra data=hs method=m; var x1-x4; factor n=0; run;", {{"method", "4"}}},
      {"proc semra data=hs met=adf; var x1-x4; factor n=0; run;", {{"method", "7"}, {"asycov", "3"}, {"uses_weights", "1"}}},
      {"proc semra data=hs m=w cov; var x1-x4; factor n=0; run;", {{"method", "7"}, {"asycov", "1"}}},
      {"proc semra data=hs method=lsadf; var x1-x4; factor n=0; run;", {{"method", "9"}}},
      {"proc semra data=hs method=no; var x1-x4; factor n=0; run;", {{"method", "1"}, {"nomod", "1"}, {"nostderr", "1"}}},
      {"proc semra data=hs method=ls; var x1-x4; factor n=0; run;", {{"method", "2"}, {"nostderr", "1"}}},
      {"proc semra data=hs method=g; var x1-x4; factor n=0; run;", {{"method", "3"}, {"uses_weights", "1"}}},
      {"proc semra data=hs method=lsg; var x1-x4; factor n=0; run;", {{"method", "5"}}},
      {"proc semra data=hs method=lsmax; var x1-x4; factor n=0; run;", {{"method", "6"}, {"uses_weights", "0"}}},
      {"proc semra data=hs method=d; var x1-x4; factor n=0; run;", {{"method", "8"}, {"nomod", "1"}, {"nostderr", "1"}}},
      {"proc semra data=hs method=lsd; var x1-x4; factor n=0; run;", {{"method", "10"}}},
      {"proc semra data=hs technique=newton update=pb linesearch=5; var x1-x4; factor n=0; run;",
       {{"nlp_tech", "4"}, {"nlp_update", "11"}, {"nlp_lis", "5"}}},
      // The estimation refuses the update for CONGRA.
      {"proc semra data=hs tech=cg upd=dbfgs; var x1-x4; factor n=0; run;",
       {{"nlp_tech", "13"}, {"nlp_update", "1"}, {"exit", "255"}}},
      {"proc semra data=hs om=lm; var x1-x4; factor n=0; run;", {{"nlp_tech", "8"}}},
      {"proc semra data=hs instep=2 lsp=0.1 maxfunc=50 gconv=1e-6 fconv=1e-7 utime=60; var x1-x4; factor n=0; run;",
       {{"nlp_instep", "2"}, {"nlp_lsprecision", "0.1"}, {"nlp_maxfunc", "50"}, {"nlp_gconv", "1e-6"},
        {"nlp_fconv", "1e-7"}, {"nlp_maxtime", "60"}}},
      {"proc semra data=hs hessalg=8; var x1-x4; factor n=0; run;", {{"hessalg", "0"}, {"!352/73", ""}}},
      {"proc semra data=hs ha=11; var x1-x4; factor n=0; run;", {{"hessalg", "11"}}},
      {"proc semra data=hs edf=99; var x1-x4; factor n=0; run;", {{"edf", "99"}, {"@nobs_used", "100"}}},
      {"proc semra data=hs edf=99 noint; var x1-x4; factor n=0; run;", {{"@nobs_used", "99"}, {"!352/75", ""}}},
      {"proc semra data=hs edf=99 rdf=3; var x1-x4; factor n=0; run;", {{"rdf", "3"}, {"@nobs_used", "97"}}},
      {"proc semra data=hs dfr=0; var x1-x4; factor n=0; run;", {{"rdf", "0"}, {"@nobs_used", "301"}}},
      {"proc semra data=hs maxiter=.; var x1-x4; factor n=0; run;", {{"nlp_maxiter", "."}}},
      {"proc semra data=hs maxiter=100 200; var x1-x4; factor n=0; run;", {{"nlp_maxiter", "100"}, {"nlp_maxiter2", "200"}}},
      {"proc semra data=hs singular=1e-6 random=7 vardef=n; var x1-x4; factor n=0; run;",
       {{"singular", "1e-6"}, {"nlp_singular", "1e-6"}, {"random_seed", "7"}, {"$vardef", "N"}}},
      {"proc semra data=hs vardef=wgt; var x1-x4; factor n=0; run;", {{"$vardef", "WGT"}}},
      {"proc semra data=hs start=0; var x1-x4; factor n=0; run;", {{"start_value", "0.5"}, {"!352/74", ""}}},
      {"proc semra data=hs start=-1; var x1-x4; factor n=0; run;", {{"start_value", "-1"}}},
      {"proc semra data=hs slmw=0.1 g4=3 de=2; var x1-x4; factor n=0; run;",
       {{"slmw", "0.1"}, {"rep_g4", "3"}, {"demphas", "2"}}},
      {"proc semra data=hs ridge; var x1-x4; factor n=0; run;", {{"ridge", "."}}},
      {"proc semra data=hs ridge=0.1 wridge=0.2; var x1-x4; factor n=0; run;", {{"ridge", "0.1"}, {"wridge", "0.2"}}},
      {"proc semra data=hs method=wls asycov=unbiased; var x1-x4; factor n=0; run;", {{"asycov", "2"}, {"!352/91", ""}}},
      {"proc semra data=hs method=wls cov asc=corr; var x1-x4; factor n=0; run;", {{"asycov", "3"}, {"!352/90", ""}}},
      {"proc semra data=hs dfreduce=3; var x1-x4; factor n=0; run;",
       {{"dfreduce", "3"}, {"dfreduce_given", "1"}, {"df", "3"}}},
      {"proc semra data=hs nodiag; var x1-x4; factor n=0; run;", {{"nodiag", "1"}, {"df", "2"}, {"exit", "4"}}},
      {"proc semra data=hs wpen=5; var x1-x4; factor n=0; run;", {{"wpenalty", "5"}}},
      {"proc semra data=hs cov wpenalty=5; var x1-x4; factor n=0; run;", {{"wpenalty", "."}, {"!352/86", ""}}},
      {"proc semra data=hs nobs=100; var x1-x4; factor n=0; run;", {{"nobs_option", "100"}, {"@nobs_used", "100"}}},
      {"proc semra data=hs alpharms=0.2 alphaecv=0.3; var x1-x4; factor n=0; run;",
       {{"alpha_rms_half", "0.1"}, {"alpha_ecv_half", "0.15"}}},
      {"proc semra data=hs residual=norm; var x1-x4; factor n=0; run;",
       {{"resid_norm", "1"}, {"resid_varstand", "0"}, {"#SEMRA flags", "15"}}},
      {"proc semra data=hs res=varstand; var x1-x4; factor n=0; run;", {{"resid_varstand", "1"}}},
      {"proc semra data=hs covsing=1e-8 asing=1e-9 msing=1e-10 vsing=1e-11; var x1-x4; factor n=0; run;",
       {{"rep_covsing", "1e-8"}, {"rep_asingular", "1e-9"}, {"rep_msingular", "1e-10"},
        {"rep_vsingular", "1e-11"}}},
      {"proc semra data=hs ucov; var x1-x4; factor n=0; run;", {{"cov", "1"}, {"ucov", "1"}, {"noint", "1"}}},
      {"proc semra data=hs ucorr; var x1-x4; factor n=0; run;", {{"cov", "0"}, {"ucorr", "1"}, {"noint", "1"}}},
      {"proc semra data=hs noint; var x1-x4; factor n=0; run;", {{"ucorr", "1"}, {"noint", "1"}}},
      {"proc semra data=hs aug ucov; var x1-x4; factor n=0; run;",
       {{"augment", "1"}, {"n", "5"}, {"n_moments", "15"}, {"$var_names", "x1 x2 x3 x4 Intercept"}}},
      {"proc semra data=hs dercheck nose nomod biaskur; var x1-x4; factor n=0; run;",
       {{"nlp_gradcheck", "3"}, {"nostderr", "1"}, {"nomod", "1"}, {"biaskur", "1"}, {"r_pstderr", "0"}}},
      {"proc semra data=hs noprint; var x1-x4; factor n=0; run;",
       {{"print_on", "0"}, {"r_noprint", "1"}, {"simple", "0"}, {"pestim", "0"}, {"r_phistory", "0"}}},
      {"proc semra data=hs print; var x1-x4; factor n=0; run;",
       {{"pprint", "1"}, {"kurtosis", "1"}, {"toteff", "1"}, {"residual", "1"}, {"nomod", "1"}}},
      {"proc semra data=hs print mod; var x1-x4; factor n=0; run;", {{"modification", "1"}, {"nomod", "0"}}},
      {"proc semra data=hs pall; var x1-x4; factor n=0; run;",
       {{"pall", "1"}, {"pcorr", "1"}, {"pweight", "1"}, {"modification", "1"}, {"r_pall", "1"}}},
      {"proc semra data=hs method=dwls print outest=oe; var x1-x4; factor n=0; run;",
       {{"nomod", "1"}, {"nostderr", "1"}, {"r_cov_wanted", "0"}, {"r_outest", "1"}}},
      {"proc semra data=hs pshort; var x1-x4; factor n=0; run;",
       {{"r_pshort", "1"}, {"nostderr", "1"}, {"r_cov_wanted", "0"}, {"simple", "0"}}},
      {"proc semra data=hs pshort outram=orm; var x1-x4; factor n=0; run;", {{"nostderr", "0"}, {"r_cov_wanted", "1"}}},
      {"proc semra data=hs summary; var x1-x4; factor n=0; run;",
       {{"r_noprint", "1"}, {"r_psummary", "0"}, {"print_fit", "1"}, {"print_level", "0"}}},
      // The print and output switches of NLOPTIONS; NOPRINT clears the
      // print switches, PALL sets the history, the start, the matrices and
      // the eigenvalues.
      {"proc semra data=hs; var x1-x4; factor n=0; nloptions outiter outtime pinit pf pjac pjtj phes pnlcjac "
       "noeignum peigval outall outjac outcrpjac outhes outnlcjac ptime nohlf; run;",
       {{"outiter", "1"}, {"outtime", "1"}, {"r_pinit", "1"}, {"r_pfunction", "1"}, {"r_pjacobi", "1"},
        {"r_pcrpjac", "1"}, {"r_phessian", "1"}, {"r_pnlcjac", "1"}, {"r_noeignum", "1"}, {"r_peigval", "1"},
        {"r_outjac", "1"}, {"r_outcrpjac", "1"}, {"r_outhes", "1"}, {"r_outnlcjac", "1"}, {"r_ptime", "1"},
        {"r_nohlf", "1"}, {"print_level", "3"}, {"r_pall", "0"}}},
      {"proc semra data=hs; var x1-x4; factor n=0; nloptions pall; run;",
       {{"print_level", "4"}, {"r_pall", "1"}, {"r_phistory", "1"}, {"r_pinit", "1"}, {"r_pcrpjac", "1"},
        {"r_phessian", "1"}, {"r_pnlcjac", "1"}, {"r_peigval", "1"}, {"r_pstderr", "1"}, {"r_pjacobi", "0"}}},
      {"proc semra data=hs; var x1-x4; factor n=0; nloptions noprint pall phes pcov; run;",
       {{"print_level", "0"}, {"r_noprint", "1"}, {"r_pall", "0"}, {"r_phessian", "0"}, {"r_pcov", "0"},
        {"r_pstderr", "0"}, {"print_on", "1"}}},
      {"proc semra data=hs pshort; var x1-x4; factor n=0; nloptions pcov; run;",
       {{"r_pcov", "1"}, {"nostderr", "0"}, {"r_cov_wanted", "1"}, {"r_phistory", "1"}}},
      {"proc semra data=hs nose; var x1-x4; factor n=0; nloptions se pcov; run;",
       {{"r_pcov", "0"}, {"r_pstderr", "0"}}},
      {"proc semra data=hs s corr se ku te pund pw plc pde pjp perror fdcode pvec pmat pin pce pes pre outjac "
       "noadjdf; var x1-x4; factor n=0; run;",
       {{"simple", "1"}, {"pcorr", "1"}, {"kurtosis", "1"}, {"toteff", "1"}, {"pundoc", "1"}, {"pweight", "1"},
        {"platcov", "1"}, {"pdeterm", "1"}, {"pjacpat", "1"}, {"perror", "1"}, {"fdcode", "1"}, {"privec", "1"},
        {"primat", "1"}, {"pinitial", "1"}, {"r_pcov", "1"}, {"r_cov_output", "1"}, {"pestim", "1"},
        {"predet", "1"}, {"r_outjac", "1"}, {"noadjdf", "1"},
        {"#SEMRA flags", "13 14 16 18 19 20 21 22 23 24 25 26 30 31 32 33 37 40 41 42"}}},
  };
  // Each row is a run of its own, and the trace set in Check names the program, so a failure can
  // be matched to its row.
  for (const ParseCase& c : cases) Check(c);
}

// VAR, PARTIAL, FREQ, WEIGHT and BY have no lists of their own here: their variables are expected
// in numbered slots of the SEMRA statement, as positions in the data set and not as names. The
// expected numbers therefore depend on the column order of the test data and change if a column is
// inserted.
TEST_F(semra_parse_e2e, DataStatementsFillTheProcedureStatementsLists) {
  // In hs the variable x1 has position 5, so x1--x3 gives 5 6 7 and x5 gives 9. Slot 1 holds the
  // VAR variables, slot 2 the PARTIAL ones and slot 9 both, VAR first. A repeated variable is kept
  // once, with a message: x1 x1 x1 x2 becomes 5 6 and n_var is 2. DESCENDING takes no place in the
  // BY list, so n_by stays 1.
  const ParseCase cases[] = {
      {"proc semra data=hs; var x1 x1 x1 x2; factor n=0; run;",
       {{"#SEMRA 1 int16", "5 6"}, {"n_var", "2"}, {"!352/69", ""}}},
      {"proc semra data=hs; var x1--x3; partial x5; factor n=0; run;",
       {{"#SEMRA 1 int16", "5 6 7"}, {"#SEMRA 2 int16", "9"}, {"#SEMRA 9 int16", "5 6 7 9"}, {"n_partial", "1"},
        {"n_all", "4"}}},
      {"proc semra data=hs; var x1-x4; freq grade; weight sex; factor n=0; run;",
       {{"#SEMRA 5 int16", "4"}, {"#SEMRA 6 int16", "2"}}},
      {"proc semra data=hs; var x1-x4; by descending school; factor n=0; run;", {{"#SEMRA 0 int16", "3"}, {"n_by", "1"}}},
      // The default VAR list: the numeric variables but the BY, PARTIAL,
      // FREQ and WEIGHT ones.
      {"proc semra data=pd; partial x3; freq y8; factor n=0; run;",
       {{"#SEMRA 1 int16", "1 2 3 4 5 6 7 9 10"}, {"n_var", "9"}}},
  };
  for (const ParseCase& c : cases) Check(c);
}

// Checks how the model, constraint and optimisation statements are broken up into parallel lists
// of names, numbers and codes. Rows expecting status 255 are fragments that do not make a model
// that can run, and what counts there is that the lists were filled before the run ended.
TEST_F(semra_parse_e2e, ModelAndOptimizationStatementsKeepTheirLists) {
  // Put before each row's text, so the rows hold only the statements under test. The newline keeps
  // the two parts apart. A row that tests a statement which is no model by itself adds FACTOR N=0
  // to have one.
  const std::string p = "proc semra data=hs method=none; var x1-x4;\n";
  // Slots often hold running ends, not counts. In "std e1-e3 = v1 v2 (1 2) 3.5, f1 = 1.0", slot 2
  // is 3 4 because the first list ends after three names and the second after four. Slot 5 is 1 2
  // 2 3 4: v1 and v2 end at names 1 and 2, the others at numbers 2, 3 and 4. MATRIX and PARMS use
  // triples of a code, a start and an end that is not included, so -2 0 3 covers items 0 to 2. The
  // codes belong to the statement: -1 marks start values in MATRIX but names in PARMS.
  const std::vector<ParseCase> cases = {
      // No free parameter: a note, code 0.
      {"lineqs x1 = x2; run;", {{"#LINEQS 1 names", "x1"}, {"#LINEQS 2 numbers", "1"}, {"#LINEQS 3 names", "x2"},
                              {"#LINEQS 4 int16", "-5"}, {"#LINEQS 5 int16", "1"}, {"#LINEQS 6 int16", "-2"},
                              {"#LINEQS 10 int16", "-1"}, {"lineqs_model", "1"}}},
      {"lineqs x1 = b x2; run;", {{"#LINEQS 3 names", "b x2"}, {"#LINEQS 4 int16", "-3"}}},
      {"lineqs x1 = b (0.5) x2; run;", {{"#LINEQS 2 numbers", "0.5"}, {"#LINEQS 4 int16", "-4"}}},
      {"lineqs x1 = 0.5 x2; run;", {{"#LINEQS 2 numbers", "0.5"}, {"#LINEQS 4 int16", "-6"}, {"#LINEQS 10 int16", "-5"}}},
      {"lineqs model m1, x1 = l1[2] f1 - l2: f2 + e1 0.3 x3, x2 = f1 + e2; run;",
       {{"#LINEQS 7 text", "M1"}, {"#LINEQS 1 names", "x1 x2"}, {"#LINEQS 4 int16", "-3 -3 -5 -6 -5 -5"},
        {"#LINEQS 5 int16", "4 6"}, {"#LINEQS 6 int16", "-2 -1 -2 -2 -2 -2"},
        {"#LINEQS 10 int16", "-8 -9 -1 -5 -1 -1"}, {"#LINEQS 11 int16", "2"}, {"#LINEQS 12 int16", "-1"}}},
      {"std e1-e3 = v1 v2 (1 2) 3.5, f1 = 1.0; run;",
       {{"#STD 1 names", "e1 e2 e3 f1"}, {"#STD 2 int16", "3 4"}, {"#STD 3 names", "v1 v2"},
        {"#STD 4 numbers", "1 2 3.5 1"}, {"#STD 5 int16", "1 2 2 3 4"}, {"#STD 6 int16", "4 5"},
        {"#STD 10 int16", "-1 -1 -11 -12 -12"}, {"exit", "255"}}},
      // A numbered range of parameter names is one more item after its
      // first name; a "-" before a number is a negative fixed value.
      {"std e1-e3 = v1-v2 (1 2) -3.5, f1 = t1 -1; run;",
       {{"#STD 3 names", "v1 v2 t1"}, {"#STD 4 numbers", "1 2 -3.5 -1"}, {"#STD 5 int16", "1 2 2 3 3 4"},
        {"#STD 6 int16", "4 6"}, {"#STD 10 int16", "-1 -1 -11 -12 -1 -12"}, {"exit", "255"}}},
      {"std e1 = v1 (); run;", {{"#STD 5 int16", "1 0"}, {"#STD 10 int16", "-1 -11"}, {"exit", "255"}}},
      {"cov e1 e2 * e3 = c1, f1 f2 = c2; run;",
       {{"#COV 1 names", "e1 e2 f1 f2"}, {"#COV 2 int16", "2 4"}, {"#COV 8 names", "e3"}, {"#COV 9 int16", "1 1"},
        {"#COV 3 names", "c1 c2"}, {"exit", "255"}}},
      {"ram 1 2 3, 1 2 3 .5, 2 1 1 0.7 a[1,2]; run;",
       {{"#RAM 1 numbers", "1 1 2"}, {"#RAM 2 numbers", "2 2 1"}, {"#RAM 3 numbers", "3 3 1"},
        {"#RAM 4 numbers", "0.5 0.69999999999999996"}, {"#RAM 7 int16", "-2 -1 -1"}, {"#RAM 6 names", "a"},
        {"#RAM 5 int16", "0 0 -1"}, {"#RAM 10 int16", "-8"}, {"#RAM 11 int16", "1 2"},
        {"#RAM 12 int16", "-1 -3"}}},
      {"matrix _f_ [1, ] = 1 2 3, [,2] = a b (.5 .6) 7, {3,4} = c, = d; run;",
       {{"#MATRIX 7 text", "_F_"}, {"#MATRIX 1 numbers", "3 2 4 0"}, {"#MATRIX 2 numbers", "1 2 3 4"},
        {"#MATRIX 3 numbers", "1 2 3 0.5 0.59999999999999998 7"}, {"#MATRIX 4 names", "a b c d"},
        {"#MATRIX 5 int16", "-2 0 3 -3 0 2 -1 3 5 -2 5 6 -3 2 3 -3 3 4"}, {"#MATRIX 6 int16", "3 12 15 18"},
        {"#MATRIX 10 int16", "-1 1 -1 2 -1 3 -1 4"}, {"exit", "255"}}},
      // A numbered range of names is its names; a "-" before a number
      // begins fixed values with a negative one.
      {"matrix _f_ [,1] = l1-l3 (.5 .6 .7) -2 x, [,2] = y -1.5; run;",
       {{"#MATRIX 4 names", "l1 l2 l3 x y"},
        {"#MATRIX 3 numbers", "0.5 0.59999999999999998 0.69999999999999996 -2 -1.5"},
        {"#MATRIX 5 int16", "-3 0 3 -1 0 3 -2 3 4 -3 3 4 -3 4 5 -2 4 5"}, {"#MATRIX 6 int16", "12 18"},
        {"#MATRIX 10 int16", "-1 1 -1 4 -1 5"}, {"exit", "255"}}},
      {"cosan f(3) * p(3, sym) + u(5, dia); run;",
       {{"#COSAN 1 names", "f p u"}, {"#COSAN 2 numbers", "3 3 5"}, {"#COSAN 3 numbers", "0 8 3"},
        {"#COSAN 4 numbers", "0 0 0"}, {"#COSAN 5 int16", "2 3"}, {"exit", "255"}}},
      {"cosan p() q(2, , inv); run;", {{"#COSAN 2 numbers", "0 2"}, {"#COSAN 3 numbers", "0 0"},
                                         {"#COSAN 4 numbers", "0 1"}, {"#COSAN 5 int16", "2"}, {"exit", "255"}}},
      {"parms a b c = 1 2 3 d e (4,5), f; factor n=0; run;",
       {{"#PARMS 1 names", "a b c d e f"}, {"#PARMS 2 numbers", "1 2 3 4 5"},
        {"#PARMS 3 int16", "-1 0 3 -2 0 3 -1 3 5 -2 3 5 -1 5 6"}, {"#PARMS 11 int16", "1 2 3 4 5 6"}}},
      {"parms a1-a3 = 1 2 3 b -1 c1-c2 (4 5); factor n=0; run;",
       {{"#PARMS 1 names", "a1 a2 a3 b c1 c2"}, {"#PARMS 2 numbers", "1 2 3 -1 4 5"},
        {"#PARMS 3 int16", "-1 0 3 -2 0 3 -1 3 4 -2 3 4 -1 4 6 -2 4 6"}}},
      {"parameters g[2] h; factor n=0; run;", {{"#PARAMETE 1 names", "g h"}, {"#PARAMETE 10 int16", "-8 -1"},
                                    {"#PARAMETE 11 int16", "2 1 2"}}},
      {"vnames f fa fb, p = f; factor n=0; run;",
       {{"#VNAMES 2 names", "f p"}, {"#VNAMES 3 names", "fa fb"}, {"#VNAMES 4 int16", "-2 2 -1 2"},
        {"#VNAMES 5 names", "f"}}},
      {"varnames 1 a1-a3; factor n=0; run;",
       {{"#VARNAMES 1 numbers", "1"}, {"#VARNAMES 3 names", "a1 a2 a3"}, {"!352/274", ""}, {"exit", "4"}}},
      {"bounds 0 <= a <= 1, 0 < b < 1, c = 2, 3 > d, e > 0, 1 >= f g >= 0, 1 < h > 2, 0 > i < 3; factor n=0; run;",
       {{"#BOUNDS 1 names", "a b c d e f g h i"}, {"#BOUNDS 2 numbers", "0 0 2 3 0 1 1 0"},
        {"#BOUNDS 3 numbers", "1 1 0 0 0 0 2 3"}, {"#BOUNDS 4 int16", "-1 -1 -8 -3 -2 -4 -5 -6"},
        {"#BOUNDS 6 int16", "1 2 3 4 5 6 7 8 9"}, {"#BOUNDS 5 int16", "1 2 3 4 5 7 8 9"},
        {"nlp_bounds", "1"}}},
      {"lincon a + b >= 1, 2*a - c <= 3, a = b; factor n=0; run;",
       {{"#LINCON 1 names", "a b a c a b"}, {"#LINCON 2 numbers", "1 2 3"},
        {"#LINCON 3 int16", "-1 -1 -4 -3 -2 -4 -1 -1"}, {"#LINCON 4 int16", "-2 -1 -3"},
        {"#LINCON 5 int16", "2 3 5 6 7 8"}, {"nlp_lincon", "1"}}},
      {"nlincon g1 >= 0, 0 <= g2 <= 4 / sumobs; factor n=0; run;",
       {{"#NLINCON flags", "2"}, {"#NLINCON 4 int16", "-2 -1"}, {"nlp_nlcon", "1"}}},
      {"nlc g1 > 0 / everyobs; factor n=0; run;", {{"#NLC flags", "1"}, {"#NLC 1 names", "g1"}}},
      {"profile a b / alpha=.1 to .3 by .1 ffactor=2 feasratio=1.5 maxiter=5 forchi=chi outtable piter; factor n=0; run;",
       {{"#PROFILE 1 names", "a b"}, {"#PROFILE 11 int16", "1 2"},
        {"#PROFILE 2 numbers", "0.10000000000000001 0.20000000000000001 0.30000000000000004"},
        {"#PROFILE 3 number", "2"}, {"#PROFILE 4 number", "1.5"}, {"#PROFILE 5 number", "5"},
        {"#PROFILE 6 number", "2"}, {"#PROFILE flags", "1 2 3"}, {"profile_parms", "1"}}},
      {"structeq y1-y3 z; factor n=0; run;", {{"#STRUCTEQ 1 names", "y1 y2 y3 z"}}},
      {"nloptions tech=qn maxstep=2=5 maxiter=100 200 absfconv=1e-4 3 fd=central gc=detail cov=j clparm=both "
       "pall outiter; factor n=0; run;",
       {{"#NLOPTION 11 number", "10"}, {"#NLOPTION 26 number", "2"}, {"#NLOPTION 27 number", "5"},
        {"#NLOPTION 42 number", "100"}, {"#NLOPTION 75 number", "200"}, {"#NLOPTION 45 number", "0.0001"},
        {"#NLOPTION 57 number", "3"}, {"#NLOPTION 32 number", "2"}, {"#NLOPTION 31 number", "3"},
        {"#NLOPTION 67 number", "3"}, {"#NLOPTION 77 number", "3"}, {"#NLOPTION flags", "4 5 12 32"}}},
      {"nloptions linesearch=8 tech=nrr; factor n=0; run;", {{"#NLOPTION 22 number", "8"}, {"#NLOPTION 11 number", "4"}}},
      {"cfa; factor n=0; run;", {{"#CFA flags", "<none>"}, {"n_parms", "4"}}},
      // Programming statements go to the compiler: counted, and noted.
      {"nlincon g1 >= 0; g1 = a * b - 1; if a > 2 then g1 = 0; factor n=1; matrix _f_ [,1] = a b u3 u4; run;",
       {{"prog_stmts", "1"}, {"!352/70", ""}, {"#NLINCON 1 names", "g1"}}},
      // A FACTOR model without MATRIX statements does not use them.
      {"g1 = 1; factor n=0; run;", {{"prog_stmts", "0"}, {"!352/272", ""}}},
  };
  // The joined string is a temporary that lives until the end of this full expression, thus
  // through the whole call of Check. Storing the ParseCase in a variable first would leave its
  // program pointer dangling.
  for (const ParseCase& c : cases) Check(ParseCase{(p + c.program).c_str(), c.expect});
}

// Checks the matrices, elements and names that a FACTOR statement produces without MATRIX
// statements, and how HEYWOOD, COMPONENT, VNAMES and too large an N change them. METHOD=NONE in
// most rows keeps the layout apart from the estimation, and the last row asks for ML to show a
// layout that cannot start.
TEST_F(semra_parse_e2e, FactorModelLayoutAndDefaultParameters) {
  // The elements are written number:row,column, counted from 0 within their matrix, and the
  // matrices as name(rows x columns, type, form). With N=2 and 5 variables _F_ has 5 + 4 = 9
  // loadings, since the element at 0,1 is not free. With the 5 unique variances this makes 14
  // parameters against 15 moments, hence df 1. N=4 on 3 variables is cut to 3 factors with a note,
  // which gives 3 + 2 + 1 + 3 = 9 parameters for 6 moments, and status 4. Surplus VNAMES entries,
  // such as u5 for four columns, are dropped with a note.
  const ParseCase cases[] = {
      // N=2 on 5 variables: _F_ lower triangular with 9 loadings, then the 5
      // unique variances; 14 parameters.
      {"proc semra data=hs method=none; var x1-x5; factor n=2; run;",
       {{"factor_model", "1"}, {"n_factors", "2"}, {"n_terms", "2"}, {"n_matrices", "3"}, {"n_parms", "14"},
        {"rotate", "1"}, {"df", "1"},
        {"$parm_names", "_F1 _F2 _F3 _F4 _F5 _F6 _F7 _F8 _F9 _U1 _U2 _U3 _U4 _U5"},
        {"$elements", "1:0,0 2:1,0 3:2,0 4:3,0 5:4,0 6:1,1 7:2,1 8:3,1 9:4,1 10:0,0 11:1,1 12:2,2 13:3,3 14:4,4"},
        {"$matrices", "_F_(5x2,t5,f0) _P_(2x2,t1,f0) _U_(5x5,t3,f0)"},
        {"$col_names", "FACT1 FACT2 FCOR1 FCOR2 UVAR1 UVAR2 UVAR3 UVAR4 UVAR5"}, {"!352/119", ""}}},
      // HEYWOOD: the unique variances as U I^-1 U', _I_ an identity of the
      // INVERSE form (f1).
      {"proc semra data=hs method=none; var x1-x3; factor n=0 heywood; run;",
       {{"n_terms", "1"}, {"n_matrices", "2"}, {"n_parms", "3"}, {"$parm_names", "_U1 _U2 _U3"},
        {"$matrices", "_U_(3x3,t3,f0) _I_(3x3,t1,f1)"}, {"$col_names", "UVAR1 UVAR2 UVAR3"}}},
      {"proc semra data=hs method=none; var x1-x3; factor n=2 component rotate=varimax norm; run;",
       {{"component", "1"}, {"n_terms", "1"}, {"n_matrices", "2"}, {"n_parms", "5"}, {"rotate", "-3"}}},
      {"proc semra data=hs method=none; var x1-x4; factor n=2 heywood; run;",
       {{"n_matrices", "4"}, {"heywood", "1"}, {"!352/212", ""}, {"exit", "4"},
        {"$matrices", "_F_(4x2,t5,f0) _P_(2x2,t1,f0) _U_(4x4,t3,f0) _I_(4x4,t1,f1)"}}},
      {"proc semra data=hs method=none; var x1-x3; factor n=4; run;",
       {{"n_factors", "3"}, {"!352/400", ""}, {"n_parms", "9"}, {"!352/212", ""}, {"exit", "4"}}},
      {"proc semra data=hs method=none; var x1-x4; factor n=1; vnames _f_ g, _u_ u1 u2 u3 u4 u5; run;",
       {{"$col_names", "g FCOR1 u1 u2 u3 u4"}, {"!352/277", ""}}},
      // MATRIX statements take over the parameters; one for no matrix of the
      // model is noted.
      {"proc semra data=hs method=none; var x1-x4; factor n=1; matrix _p_ = 1; matrix _q_ = 2; run;",
       {{"factor_matrix_stmts", "2"}, {"n_parms", "8"}, {"!352/128", ""}}},
      // Two components of four variables imply a singular Sigma: ML cannot
      // start.
      {"proc semra data=hs method=ml; var x1-x4; factor n=2 component; run;", {{"!352/96", ""}, {"exit", "255"}}},
  };
  // Rows that expect status 4 still have their layout compared, as Check goes on once the status
  // matches.
  for (const ParseCase& c : cases) Check(c);
}

// RANDOM= gives the elements without a value the next uniform draws of the
// generator x <- 397204094 x mod (2^31 - 1) started at the seed; the
// diagonal of the last matrix of a term (the unique variances) gets |u| c,
// c 100 for covariances and 10 for correlations, or (|u| + 1) DEMPHAS.
TEST_F(semra_parse_e2e, RandomStartValues) {
  // Computes the expected draws independently of the procedure. The state is advanced before it is
  // used, so the seed itself is not a draw: seed 7 gives 2780428658 mod 2147483647 = 632945011, a
  // first draw of about 0.2947. The state stays below 2^31 and the multiplier below 2^29, so the
  // product fits into 64 bits, which it would not in 32. A seed of 0 would give zeros throughout.
  auto draws = [](uint64_t seed, int n) {
    std::vector<double> u;
    for (int i = 0; i < n; ++i) {
      seed = seed * 397204094u % 2147483647u;
      u.push_back(static_cast<double>(seed) / 2147483647.0);
    }
    return u;
  };
  // Turns the blank-separated text of a record field into numbers. Reading stops at the first word
  // that is no number, so a missing value written as "." would show up as a list that is too
  // short.
  auto values = [&](const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    for (double x; in >> x;) v.push_back(x);
    return v;
  };
  // One draw for each free element of the one-factor model on three variables: three loadings and
  // three unique variances.
  const auto u = draws(7, 6);
  // METHOD=NONE leaves the start values as the element values of the moment record, where they can
  // be compared with the draws directly.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none cov random=7; var x1-x3; factor n=1; run;"), 0) << Log();
  // The loadings come first and take the draws as they are. Only the diagonal of _U_, the last
  // matrix, is scaled, here by 100 because COV is given.
  ExpectClose(values(FieldText("elem_values", "MomentRecord")), {u[0], u[1], u[2], 100 * u[3], 100 * u[4], 100 * u[5]},
              1e-15, "covariances");
  // The same seed must give the same draws again, so only the factor on the unique variances
  // differs from the run before: 10 in place of 100.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none random=7; var x1-x3; factor n=1; run;"), 0) << Log();
  ExpectClose(values(FieldText("elem_values", "MomentRecord")), {u[0], u[1], u[2], 10 * u[3], 10 * u[4], 10 * u[5]},
              1e-15, "correlations");
  ASSERT_EQ(RunSemra("proc semra data=hs method=none random=7 demphas=2; var x1-x3; factor n=1; run;"), 0) << Log();
  // DEMPHAS= replaces the factor 10 and does not multiply it: a draw of 0.5 would give 2 * (0.5 +
  // 1) = 3. The loadings are off the emphasised diagonal and stay as drawn.
  ExpectClose(values(FieldText("elem_values", "MomentRecord")),
              {u[0], u[1], u[2], 2 * (u[3] + 1), 2 * (u[4] + 1), 2 * (u[5] + 1)}, 1e-15, "DEMPHAS=");
  // Without RANDOM= the elements of a COSAN model (no start-value method
  // serves it) get START= (0.5 when not given), times c on the diagonal of
  // the central matrix.
  const std::string cosan =
      "cosan f(1, gen) * p(1, ide) + u(3, dia); matrix f [,1] = a b c; matrix u [1,1] = u1 u2 u3; run;";
  // The three elements of f come first and get 0.5. The diagonal of u, the central matrix of the
  // last term, gets 0.5 * 10 = 5, as correlations are analysed.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none; var x1-x3; " + cosan), 0) << Log();
  EXPECT_EQ(FieldText("elem_values", "MomentRecord"), "0.5 0.5 0.5 5 5 5");
  // With START= and COV together both rules apply: 0.25 for the elements of f and 0.25 * 100 = 25
  // on the diagonal of u.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none cov start=0.25; var x1-x3; " + cosan), 0) << Log();
  EXPECT_EQ(FieldText("elem_values", "MomentRecord"), "0.25 0.25 0.25 25 25 25");
  // DEMPHAS= also emphasises a given diagonal start value: 0.2 becomes
  // (0.2 + 1) 0.5; the draws of RANDOM= are emphasised once.
  ASSERT_EQ(RunSemra("proc semra data=hs method=none demphas=0.5; var x1-x3;\n"
                     "lineqs x1 = l1 (0.7) f1 + e1, x2 = l2 (0.8) f1 + e2, x3 = l3 (0.9) f1 + e3;\n"
                     "std f1 = 1, e1-e3 = t1 t2 t3 (0.2 0.3 0.4); run;"),
            0)
      << Log();
  // The ten values run equation by equation, each loading followed by the fixed 1 of its error
  // term, then the variance of f1 and those of e1 to e3. Only the last three show the emphasis:
  // (0.3 + 1) * 0.5 = 0.65 and (0.4 + 1) * 0.5 = 0.7. The loadings keep the values given in
  // parentheses.
  ExpectClose(values(FieldText("elem_values", "MomentRecord")), {0.7, 1, 0.8, 1, 0.9, 1, 1, 0.6, 0.65, 0.7}, 1e-15,
              "DEMPHAS= on given values");
  // In a covariance analysis the unit added is the mean variance of the
  // analysed variables (60.390666... for general, picture and blocks), so
  // the emphasised values have the data's units.
  for (double c : {1e-10, 1.0, 1e10}) {
    // The model text changes with c, so the trace tells which scale of the data failed.
    SCOPED_TRACE(c);
    // Long enough for the program text with its four numbers at full precision. snprintf would cut
    // a longer text short without an error, so a longer model needs a larger buffer.
    char model[512];
    // The start values have to follow the units of the data: variances change with c and a loading
    // with its square root, so for c = 1e10 the loading 0.7 becomes 70000. The format %.17g
    // carries a double through the text without loss.
    std::snprintf(model, sizeof model,
                  "proc semra data=ability cov method=none demphas=0.5; var general picture blocks;\n"
                  "lineqs general = l1 (%.17g) f1 + e1, picture = l2 f1 + e2, blocks = l3 f1 + e3;\n"
                  "std f1 = 1, e1-e3 = t1 t2 t3 (%.17g %.17g %.17g); run;",
                  0.7 * std::sqrt(c), 0.2 * c, 0.3 * c, 0.4 * c);
    // Run takes the complete program, so the scaled data step can stand before the model. The
    // option is given here by hand, and the record fields are read after the run as before.
    ASSERT_EQ(Run(AbilityData(c) + model, "--option DEBUG=semrarun"), 0) << Log();
    const std::vector<double> v = values(FieldText("elem_values", "MomentRecord"));
    // Must be fatal, because the loop below reads elements 7 to 9. The model has three loadings,
    // three fixed ones, the variance of f1 and three error variances, ten values in all.
    ASSERT_EQ(v.size(), 10u) << Log();
    // The mean of the three variances at c = 1, that is 181.172 / 3. Dividing the results by c
    // below brings the other scales back to it.
    const double unit = (24.641 + 6.700 + 149.831) / 3;
    // For e1 the expected value is (0.2 + 60.3907) * 0.5, about 30.295, at each scale. An added
    // unit of plain 1 would be swamped at c = 1e10 and would swamp the start value at 1e-10, which
    // is why the loop spans both ends.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[7 + k] / c, (0.2 + 0.1 * k + unit) * 0.5, 1e-12) << k;
  }
}

// Programs refused by the parser or the initialisation: the step's exit
// code and the message.
TEST_F(semra_parse_e2e, RefusedProgramsGetTheirMessagesAndCodes) {
  // A row here has one message to find and no record fields, so it does not use ParseCase and
  // Check.
  struct Refused {
    const char* program;
    // The exit code stored for the step, which can exceed 255. It is read from the step's record
    // and is not the status that RunSemra returns.
    int exit;
    // A number of 0 means that only the message set is compared, for errors where the exact
    // message is left open.
    int set, number;
  };
  // In these rows errors of set 101, from bad option values and malformed statements, end the step
  // with 1008. Most refusals of set 352 end it with 2000, but a data set without a numeric
  // variable gives 1008 although its message belongs to set 352.
  const Refused cases[] = {
      {"proc semra data=hs linesearch=6; var x1-x4; factor n=0; run;", 1008, 101, 4},
      {"proc semra data=hs hessalg=13; var x1-x4; factor n=0; run;", 1008, 101, 4},
      {"proc semra data=hs edf=0; var x1-x4; factor n=0; run;", 1008, 101, 4},
      {"proc semra data=hs alpharms=1.5; var x1-x4; factor n=0; run;", 1008, 101, 4},
      {"proc semra data=hs; var x1-x4; nloptions tech=newton; factor n=0; run;", 1008, 101, 0},
      {"proc semra data=hs; var x1-x4; freq grade sex; factor n=0; run;", 1008, 101, 0},
      {"proc semra data=hs; var x1-x4; bounds 2 = a; factor n=0; run;", 1008, 101, 0},
      {"proc semra data=ability method=wls; factor n=0; run;", 2000, 352, 92},
      {"proc semra data=hs method=wls; var x1-x4; partial x5; factor n=0; run;", 2000, 352, 93},
      {"proc semra data=hs augment; var x1-x4; factor n=0; run;", 2000, 352, 89},
      {"proc semra data=sym method=gls; factor n=0; run;", 2000, 352, 81},
      // No numeric variable: no variable to analyse, before any model.
      {"proc semra data=chars; factor n=0; run;", 1008, 352, 97},
      // A term whose only matrix is not square is refused before the
      // estimation, which would read it as square.
      {"proc semra data=ability cov; cosan f(2) * p(2, gen) + u(6, dia) + f(); run;", 2000, 352, 486},
      // Nonlinear constraints on no free parameter, even violated ones.
      {"proc semra data=ability cov; lineqs general = 4 f + e1, picture = 1.5 f + e2, blocks = 8 f + e3;\n"
       "std f = 1, e1-e3 = 10 3 80; r = 2; nlincon r >= 3; run;",
       2000, 352, 462},
  };
  // Built from the source directory, so the test finds the file whatever directory it is started
  // from.
  const std::string dir = (std::filesystem::path(QOR_SOURCE_DIR) / "tests/data/semra/").string();
  // Data sets that the rows need besides those of the fixture: a covariance matrix read from a
  // file whose first line is skipped, a symmetric matrix for the METHOD=GLS row, and a data set
  // with one character variable, which leaves nothing to analyse.
  const std::string more = "data ability(type=cov); infile \"" + dir +
                           "ability.csv\" dsd firstobs=2;\n"
                           "  input _type_ $ _name_ $ general picture blocks maze reading vocab; run;\n"
                           "data sym(type=symatrix); input a b; datalines;\n1 0.5\n0.5 1\n;\nrun;\n"
                           "data chars; input c $; datalines;\nx\n;\nrun;\n";
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.program);
    // The extra data steps have to come before the procedure, so the program is put together here
    // and given to Run. Its return value is not used, as the step's own exit code is what the rows
    // state.
    Run(Data() + more + c.program);
    // Not fatal, so a wrong code does not hide whether the message was logged.
    EXPECT_EQ(Step()["exit"], c.exit) << Log();
    if (c.number != 0) {
      EXPECT_TRUE(Logged(c.set, c.number)) << Log();
    } else {
      // With no number given, one message of the right set anywhere in the step's log is enough.
      bool any = false;
      for (const auto& e : Step()["log"]) any = any || e["set"] == c.set;
      EXPECT_TRUE(any) << Log();
    }
  }
  // Without any data set: message 71 and exit 2000.
  Run("proc semra; factor n=0; run;");
  // This program is run without any data step before it, so there is no data set the procedure
  // could fall back on.
  EXPECT_EQ(Step()["exit"], 2000);
  EXPECT_TRUE(Logged(352, 71));
}

// Separates two outcomes. An option that has no use with the chosen method is noted and dropped
// and the run still ends with status 0, while an input data set lacking its special variables ends
// the step.
TEST_F(semra_parse_e2e, NotesOfOptionsThatDoNotApply) {
  // Neither row names a method, so the default one is in force. The fields must be 0 although the
  // options were written, which shows that they were dropped and not merely commented on in the
  // log.
  const ParseCase cases[] = {
      {"proc semra data=hs inwgt=hs; var x1-x4; factor n=0; run;", {{"inwgt_given", "0"}, {"!352/80", ""}}},
      {"proc semra data=hs outwgt=w2; var x1-x4; factor n=0; run;", {{"ds_outwgt", "0"}, {"!352/83", ""}}},
  };
  for (const ParseCase& c : cases) Check(c);
  // Secondary data sets of the wrong type and without their special
  // variables: the type notes, then the missing variable ends the run.
  struct Refused {
    const char* program;
    // Numbers within message set 352. Each of them must be logged, which shows that the type notes
    // come out even though the run then ends on the missing variable.
    std::vector<int> notes;
  } refused[] = {{"proc semra data=hs method=gls inwgt=pd; var x1-x3; factor n=0; run;", {82, 407}},
                 {"proc semra data=hs inram=pd inest=pd; var x1-x4; run;", {72, 98, 404}}};
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.program);
    // The returned status is not used. The step's exit code is checked instead, since 1008 is kept
    // there in full.
    RunSemra(c.program);
    EXPECT_EQ(Step()["exit"], 1008);
    // The trailing number tells which message is absent, as one program waits for two or three of
    // them.
    for (int n : c.notes) EXPECT_TRUE(Logged(352, n)) << n;
  }
}

}  // namespace
}  // namespace qor::test
