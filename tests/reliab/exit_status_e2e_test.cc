// The step's code of every procedure with an iterative fit, made to stop
// short (an iteration limit of 1, a sub-fit's limit, a loose criterion) or
// let converge: a fit that stopped, or a converged fit whose convergence is
// in doubt, says why in a WARNING, keeps its tables and data sets, and ends
// its step with the warnings code 4; a converged fit ends with 0 and no
// WARNING; a stop that the procedure treats as a failed analysis ends with
// an ERROR and writes no data set. The refits of FAMLIN's analyses (Type 1,
// Type 3 and CONTRAST likelihood ratios, GEE score tests, the Lagrange
// statistic of a scale held fixed) once ended the step with 0 when they did
// not converge, the last without a word. They start from the weighted
// least-squares fit, so a main fit started at its own estimates
// (INTERCEPT=, INITIAL=) converges in one iteration while they cannot.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/lib/qor_run.h"

namespace {

using qor::test::QorRun;

// Counts of three groups far apart and a covariate.
const char* const kCounts =
    "data d;\n  input g $ x c;\n  datalines;\n"
    "a 1 1\na 2 0\na 3 1\na 4 2\nb 1 30\nb 2 35\nb 3 28\nb 4 40\nc 1 400\nc 2 390\nc 3 420\nc 4 410\n;\n";
// Their estimates (intercept, g a, g b, g c, x), the start of a main fit
// that converges in one iteration.
const char* const kAtEstimates =
    " intercept=5.954120114997817 initial=-6.003887067106539 -2.499832300004676 0 0.019808690243591835";

// Positive responses for a gamma model, and its estimates.
const char* const kPositive =
    "data gm;\n  input x y;\n  datalines;\n1 2.3\n2 3.1\n3 5.4\n4 6.0\n5 9.7\n6 12.1\n7 13.0\n8 20.5\n;\n";
const char* const kGammaAtEstimates = " intercept=0.620700258513093 initial=0.302109794010278";

// Binary responses of six subjects at three visits.
const char* const kClusters =
    "data g;\n  input id trt x y;\n  datalines;\n"
    "1 0 0.5 1\n1 0 0.7 0\n1 0 1.1 1\n2 1 0.2 1\n2 1 0.9 1\n2 1 1.3 0\n3 0 0.1 0\n3 0 0.8 0\n3 0 1.5 1\n"
    "4 1 0.4 1\n4 1 0.6 1\n4 1 1.7 1\n5 0 0.3 0\n5 0 1.0 1\n5 0 1.2 0\n6 1 0.9 1\n6 1 0.5 0\n6 1 1.9 1\n;\n";
// The independence fit's estimates after the intercept (trt 0, trt 1, x):
// the GEE fit under independence converges at them in one iteration.
const char* const kGeeAtEstimates = " initial=1.452694969859052 0 -1.2210567749655348";

// Right-censored lifetimes in three groups.
const char* const kLifetimes =
    "data t;\n  input g $ x time cens;\n  datalines;\n"
    "a 1 10 1\na 2 12 1\na 3 18 0\na 1 22 1\na 2 30 1\nb 3 5 1\nb 1 8 1\nb 2 15 0\nb 3 20 1\nb 1 28 1\n"
    "c 2 40 1\nc 3 45 0\nc 1 50 1\nc 2 60 1\n;\n";
// Lifetimes in BY groups, the second without a valid one.
const char* const kLifetimesByGroup =
    "data tb;\n  input g $ time cens;\n  datalines;\n"
    "a 10 1\na 12 1\na 18 0\na 22 1\na 30 1\nb . 1\nb . 0\nc 40 1\nc 45 0\nc 50 1\nc 60 1\n;\n";
// Interval-censored lifetimes (a missing bound: left or right censored).
const char* const kIntervals =
    "data iv;\n  input lo hi;\n  datalines;\n"
    ". 5\n2 6\n3 8\n4 9\n. 7\n6 12\n8 15\n10 .\n5 11\n9 14\n1 4\n7 13\n;\n";
// Deaths of beetles at eight doses.
const char* const kDoses =
    "data beetle;\n  input dose n r;\n  datalines;\n"
    "1.6907 59 6\n1.7242 60 13\n1.7552 62 18\n1.7842 56 28\n1.8113 63 52\n1.8369 59 53\n1.861 62 61\n1.8839 60 60\n;\n";
// A three-way table of counts.
const char* const kTable =
    "data t;\n  input a b c count @@;\n  datalines;\n"
    "1 1 1 10  1 2 1 20  1 3 1 6  2 1 1 15  2 2 1 5  2 3 1 8  3 1 1 7  3 2 1 9  3 3 1 4\n"
    "1 1 2 12  1 2 2 3  1 3 2 16  2 1 2 5  2 2 2 15  2 3 2 2  3 1 2 17  3 2 2 3  3 3 2 14\n;\nrun;\n";
// Exponential growth.
const char* const kGrowth =
    "data k;\n  input x y;\n  datalines;\n"
    "1 2.9\n2 4.6\n3 7.1\n4 11.2\n5 17.8\n6 27.5\n7 42.0\n8 65.3\n;\n";
// A correlation matrix of four indicators of one factor.
const char* const kCorr =
    "data c(type=corr);\n  input _type_ $ _name_ $ x1-x4;\n  datalines;\n"
    "N . 200 200 200 200\nCORR x1 1 0.8 0.7 0.6\nCORR x2 0.8 1 0.5 0.55\nCORR x3 0.7 0.5 1 0.45\n"
    "CORR x4 0.6 0.55 0.45 1\n;\nrun;\n";
const char* const kFactor =
    "  lineqs x1 = l1 f1 + e1, x2 = l2 f1 + e2, x3 = l3 f1 + e3, x4 = l4 f1 + e4;\n"
    "  std f1 = 1, e1-e4 = u1-u4;\n";
// Lines of four groups.
const char* const kLines =
    "data r;\n  input g $ x y;\n  datalines;\n"
    "a 1 2.1\na 2 3.9\na 3 6.5\nb 1 1.8\nb 2 4.6\nb 3 5.7\nc 1 2.9\nc 2 4.4\nc 3 7.0\nd 1 1.1\nd 2 3.0\nd 3 4.8\n;\n";
// Lines of five subjects.
const char* const kSubjects =
    "data rc;\n  input id x y;\n  datalines;\n"
    "1 1 2.3\n1 2 3.1\n1 3 4.4\n2 1 1.9\n2 2 2.8\n2 3 3.7\n3 1 2.8\n3 2 3.9\n3 3 5.2\n4 1 1.2\n4 2 2.2\n"
    "4 3 3.1\n5 1 2.0\n5 2 3.3\n5 3 4.0\n;\n";
const char* const kRandomLine =
    "  parms b0=1 b1=1 s2u=1 s2e=1;\n  bounds s2u s2e > 0;\n"
    "  model y ~ normal(b0 + u + b1*x, s2e);\n  random u ~ normal(0, s2u) subject=id out=eb;\n"
    "  predict b0 + u + b1*x out=pr;\n";

struct Case {
  const char* what;
  const char* data;
  std::string step;
  int code;                          // the step's code
  int set, number;                   // the message that says why
  const char* cls;                   // its class
  const char* table;                 // a table the step prints
  std::vector<const char*> written;  // data sets of the work folder
  std::vector<const char*> absent;
};

class exit_status : public QorRun {
 protected:
  bool LoggedAs(int set, int number, const std::string& cls) const {
    for (const auto& e : Step()["log"])
      if (e["set"] == set && e["number"] == number) return e["class"] == cls;
    return false;
  }
  int Warnings() const {
    int n = 0;
    for (const auto& e : Step()["log"]) n += e["class"] == "WARNING";
    return n;
  }
  bool Written(const char* name) const {
    return std::filesystem::exists(dir_ / "work" / (std::string(name) + ".csv"));
  }
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove_all(dir_ / "work");
      const int status = Run(std::string(c.data) + c.step + "\n");
      EXPECT_EQ(Step()["exit"], c.code) << Log();
      EXPECT_EQ(status, std::min(c.code, 255));
      EXPECT_TRUE(LoggedAs(c.set, c.number, c.cls)) << Log();
      // The host's closing line names the warnings code; a converged fit
      // logs no WARNING at all.
      EXPECT_EQ(Logged(100, 6), c.code == 4);
      if (c.code == 0) {
        EXPECT_EQ(Warnings(), 0) << Log();
      }
      if (c.code > 4) {
        EXPECT_TRUE(Logged(100, 2)) << Log();
      }
      EXPECT_NE(Table(c.table), nullptr) << c.table;
      for (const char* ds : c.written) EXPECT_TRUE(Written(ds)) << ds;
      for (const char* ds : c.absent) EXPECT_FALSE(Written(ds)) << ds;
    }
  }
};

// The main fit, GLM and GEE, and every refit of FAMLIN's analyses.
TEST_F(exit_status, FamlinFitsAndRefits) {
  const std::string model = "proc famlin data=d;\n  class g;\n  model c = g x / dist=poisson";
  const std::string gee = "proc famlin data=g;\n  class id trt;\n  model y = trt x / dist=binomial";
  Check({
      {"converged", kCounts, model + ";\n  output out=o p=p;\nrun;", 0, 500, 770, "NOTE", "ParameterEstimates", {"o"},
       {}},
      {"main fit at MAXITER", kCounts, model + " maxiter=1;\n  output out=o p=p;\nrun;", 4, 500, 16, "WARNING",
       "ParameterEstimates", {"o"}, {}},
      {"main fit in doubt (CONVH)", kCounts, model + " converge=0.5 convh=1e-12;\n  output out=o p=p;\nrun;", 4, 500,
       558, "WARNING", "ParameterEstimates", {"o"}, {}},
      {"Type 1 refit", kCounts, model + " type1 maxiter=1" + kAtEstimates + ";\n  output out=o p=p;\nrun;", 4, 500,
       185, "WARNING", "Type1", {"o"}, {}},
      {"Type 3 refit", kCounts, model + " type3 maxiter=1" + kAtEstimates + ";\n  output out=o p=p;\nrun;", 4, 500,
       173, "WARNING", "Type3", {"o"}, {}},
      {"CONTRAST refit", kCounts,
       model + " maxiter=1" + kAtEstimates + ";\n  contrast 'a-c' g 1 0 -1;\n  output out=o p=p;\nrun;", 4, 500, 176,
       "WARNING", "Contrasts", {"o"}, {}},
      {"likelihood-ratio limit search", kCounts, model + " lrci maxiter=1" + kAtEstimates + ";\nrun;", 4, 500, 132,
       "WARNING", "ParameterEstimates", {}, {}},
      {"Lagrange statistic of a scale held fixed", kPositive,
       std::string("proc famlin data=gm;\n  model y = x / dist=gamma link=log noscale maxiter=1") + kGammaAtEstimates +
           ";\nrun;",
       4, 500, 208, "WARNING", "LagrangeStatistics", {}, {}},
      {"GEE converged", kClusters, gee + " type3;\n  repeated subject=id / type=exch;\n  output out=o p=p;\nrun;", 0,
       500, 770, "NOTE", "Type3", {"o"}, {}},
      {"GEE fit at MAXITER", kClusters, gee + ";\n  repeated subject=id / type=exch maxiter=1;\n  output out=o p=p;\nrun;",
       4, 500, 513, "WARNING", "GEEEmpPEst", {"o"}, {}},
      {"GEE Type 3 score refit", kClusters,
       gee + " type3;\n  repeated subject=id / type=ind maxiter=1" + kGeeAtEstimates + ";\n  output out=o p=p;\nrun;",
       4, 500, 591, "WARNING", "Type3", {"o"}, {}},
      {"GEE CONTRAST score refit", kClusters,
       gee + ";\n  contrast 't' trt 1 -1;\n  repeated subject=id / type=ind maxiter=1" + kGeeAtEstimates +
           ";\n  output out=o p=p;\nrun;",
       4, 500, 176, "WARNING", "Contrasts", {"o"}, {}},
  });
}

// TIMEFIT and DOSRES: the Newton-Raphson fit, and the Turnbull estimate's
// EM iterations of a probability plot.
TEST_F(exit_status, TimefitAndDosres) {
  const std::string timefit = "proc timefit data=t outest=e;\n  class g;\n  model time*cens(0) = g x";
  Check({
      {"converged", kLifetimes, timefit + ";\n  output out=o p=pred;\nrun;", 0, 325, 415, "NOTE", "ParameterEstimates",
       {"e", "o"}, {}},
      {"at MAXITER", kLifetimes, timefit + " / maxiter=1;\n  output out=o p=pred;\nrun;", 4, 325, 16, "WARNING",
       "ParameterEstimates", {"e", "o"}, {}},
      {"a BY group without valid observations", kLifetimesByGroup,
       "proc timefit data=tb outest=e;\n  by g;\n  model time*cens(0) = ;\n  output out=o p=pred;\nrun;", 1, 325, 8,
       "ERROR", "ParameterEstimates", {"e", "o"}, {}},
      {"Turnbull EM at MAXITEM", kIntervals, "proc timefit data=iv;\n  model (lo, hi) = ;\n  probplot / maxitem=1;\nrun;",
       4, 325, 510, "WARNING", "TConvergenceStatus", {}, {}},
      {"DOSRES at MAXITER", kDoses,
       "proc dosres data=beetle outest=e;\n  model r/n = dose / maxiter=1;\n  output out=o p=p;\nrun;", 4, 325, 16,
       "WARNING", "ParameterEstimates", {"e", "o"}, {}},
  });
}

// TABFIT: maximum likelihood at MAXITER is a failed analysis (no estimates,
// no data sets); iterative proportional fitting at MAXITER keeps its fitted
// table.
TEST_F(exit_status, Tabfit) {
  const std::string ipf = "proc tabfit data=t;\n  weight count;\n  model a*b*c = _response_ / ml=ipf";
  const std::string loglin = " noprofile;\n  loglin a b c a*b b*c a*c;\n  response out=p outest=e;\nrun;\nquit;";
  Check({
      {"ML at MAXITER", kTable,
       "proc tabfit data=t;\n  weight count;\n  model b = a / maxiter=1;\n  response out=p outest=e;\nrun;\nquit;", 1012,
       232, 55, "ERROR", "ConvergenceStatus", {}, {"p", "e"}},
      {"IPF converged", kTable, ipf + loglin, 0, 232, 228, "NOTE", "PredictedFreqs", {"p", "e"}, {}},
      {"IPF at MAXITER", kTable, ipf + "(maxiter=1)" + loglin, 4, 232, 230, "WARNING", "PredictedFreqs", {"p", "e"},
       {}},
  });
}

// KURV: every method at MAXITER=1.
TEST_F(exit_status, Kurv) {
  auto kurv = [](const std::string& options) {
    return "proc kurv data=k outest=e" + options +
           ";\n  parms a=1 b=0.1;\n  model y = a*exp(b*x);\n  output out=o p=p;\nrun;";
  };
  std::vector<Case> cases = {{"converged", kGrowth, kurv(""), 0, 305, 20, "NOTE", "ParameterEstimates", {"e", "o"}, {}}};
  for (const char* method : {"gauss", "marquardt", "newton", "gradient", "dud"})
    cases.push_back({method, kGrowth, kurv(std::string(" method=") + method + " maxiter=1"), 4, 305, 21, "WARNING",
                     "ParameterEstimates", {"e", "o"}, {}});
  Check(cases);
}

// SEMRA and RANCURV share the optimizer: a run at its iteration limit, and
// a run that met a loose criterion with a gradient still large at the end
// (convergence in doubt).
TEST_F(exit_status, SemraAndRancurv) {
  const std::string semra = "proc semra data=c method=ml outest=e outram=r";
  const std::string semraModel = ";\n  var x1-x4;\n" + std::string(kFactor) + "run;";
  Check({
      {"SEMRA converged", kCorr, semra + semraModel, 0, 549, 607, "NOTE", "ParameterEstimates", {"e", "r"}, {}},
      {"SEMRA at MAXITER", kCorr, semra + " maxiter=1" + semraModel, 4, 352, 497, "WARNING", "ParameterEstimates",
       {"e", "r"}, {}},
      {"SEMRA in doubt", kCorr, semra + " gconv=0.1" + semraModel, 4, 549, 136, "WARNING", "ParameterEstimates",
       {"e", "r"}, {}},
      {"RANCURV converged", kSubjects, "proc rancurv data=rc gconv=1e-12;\n" + std::string(kRandomLine) + "run;", 0, 549,
       607, "NOTE", "FitStatistics", {"eb", "pr"}, {}},
      // A fit that did not converge has no fit statistics and skips the
      // random effects and predictions.
      {"RANCURV at MAXITER", kSubjects, "proc rancurv data=rc maxiter=1;\n" + std::string(kRandomLine) + "run;", 4, 503,
       114, "WARNING", "ParameterEstimates", {}, {"eb", "pr"}},
  });
}

// REMLA: a fit that did not converge shows its covariance parameters and
// makes no inference, predicted values included.
TEST_F(exit_status, Remla) {
  const std::string remla = "proc remla data=r";
  const std::string model = ";\n  class g;\n  model y = x / solution outp=p;\n  random int x / subject=g type=un;\nrun;";
  Check({
      {"converged", kLines, remla + ";\n  class g;\n  model y = x / solution outp=p;\n  random g;\nrun;", 0, 337, 73,
       "NOTE", "SolutionF", {"p"}, {}},
      {"at MAXITER", kLines, remla + " maxiter=1" + model, 4, 337, 74, "WARNING", "CovParms", {}, {"p"}},
  });
}

}  // namespace
