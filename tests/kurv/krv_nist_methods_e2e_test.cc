// The NIST nonlinear regression problems through qor with the derivative
// methods of the bounded optimizer: every problem from both certified
// starts with METHOD=GAUSS, MARQUARDT, NEWTON and GRADIENT. A run that
// reports convergence must reach the certified estimates (LRE >= 7) and
// residual sum of squares (LRE >= 6) and, where the covariance comes from
// J'J (every method but NEWTON, whose covariance is the inverse of the full
// Hessian of the objective), the certified standard errors (LRE >= 6). A run
// that cannot must say so in its convergence status, and still prints its
// tables, marked. The fits that stop are pinned per method with the reason
// they give, against the fits R's nlsLM solves; where GAUSS stops on a fit
// nlsLM solves, R's nls (Gauss-Newton with step halving, GAUSS's method)
// must stop there too. CONVERGE=1e-8 on the relative offset: a fit whose
// steps fail where the decrease they promise lies below the rounding of
// the objective stands at its rounding floor and has converged.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/kurv/nist_problem.h"
#include "tests/lib/qor_run.h"

namespace qor::test {
namespace {

std::string Digits(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

struct Method {
  const char* name;
  const char* options;
  bool jtj_cov;        // standard errors from J'J
  int converged;       // of the 54 fits
  // The fits that stop, with a piece of the note that says why. With
  // every_stop, no other fit stops; else these are a few of many.
  std::vector<std::pair<std::string, std::string>> stops;
  bool every_stop;
  // Its stops on fits nlsLM solves are fits nls cannot solve either.
  bool as_nls = false;
  // The fits that converge where a derivative column vanishes: the data do
  // not determine every parameter there (warning 305/62, a standard error
  // missing), and the point is not the certified minimum.
  std::vector<std::string> degenerate = {};
};

// The fits R's nlsLM (minpack.lm) or nls solves to the same accuracy
// (tests/reference/kurv_nist_nlslm.R, with the argument nls for nls).
std::set<std::string> RSolves(const char* fixture) {
  std::ifstream in(fixture);
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string fit;
    int solved = 0;
    if (s >> fit >> solved && solved == 1) out.insert(fit);
  }
  return out;
}

// The program of problem p with method m from both starts, or from start
// `only` alone.
std::string Program(const NistProblem& p, const Method& m, int only = 0) {
  std::string prog = "data nist;\n  input";
  for (const auto& n : p.data.names) prog += " " + (p.name == "Nelson" && n == "y" ? std::string("ly") : n);
  prog += ";\n  datalines;\n";
  for (int i = 0; i < p.data.nobs(); ++i) {
    for (size_t c = 0; c < p.data.cols.size(); ++c) {
      double v = p.data.cols[c][static_cast<size_t>(i)];
      if (p.name == "Nelson" && c == 0) v = std::exp(v);
      prog += Digits(v) + " ";
    }
    prog += "\n";
  }
  prog += ";\nrun;\n";
  for (int s = 1; s <= 2; ++s) {
    if (only != 0 && s != only) continue;
    const auto& start = s == 1 ? p.start1 : p.start2;
    // Lanczos1 fits exactly (certified RSS 1.4e-25): an objective below
    // SINGULAR counts as an exact fit, so SINGULAR must lie below it.
    const std::string exact = p.cert_rss < 1e-20 ? " singular=1e-24" : "";
    prog += std::string("proc kurv data=nist method=") + m.name + " " + m.options + exact + ";\n  parms";
    for (int k = 0; k < p.np; ++k) prog += " b" + std::to_string(k + 1) + "=" + Digits(start[static_cast<size_t>(k)]);
    prog += ";\n";
    if (p.name == "Nelson") prog += "  y = log(ly);\n";
    prog += "  model y = " + p.model + ";\nrun;\n";
  }
  return prog;
}

class krv_nist_methods : public QorRun, public ::testing::WithParamInterface<Method> {};

TEST_P(krv_nist_methods, ReachTheCertifiedValuesOrSayTheyStopped) {
  const Method& m = GetParam();
  const auto problems = nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  int converged = 0;
  std::string stopped;
  for (const auto& p : problems) {
    SCOPED_TRACE(p.name);
    const int rc = Run(Program(p, m));
    ASSERT_TRUE(rc == 0 || rc == 4) << Log();
    for (int s = 1; s <= 2; ++s) {
      SCOPED_TRACE("start " + std::to_string(s));
      const nlohmann::json* status = Table("ConvergenceStatus", 0, s);
      ASSERT_NE(status, nullptr);
      // A fit that stopped, or that warns of parameters the data do not
      // determine, ends its step with the warnings code.
      EXPECT_EQ(Step(s)["exit"], Num(*status, 0, "Status") != 0 || Logged(305, 62, s) ? 4 : 0);
      const std::string fit = p.name + "/" + std::to_string(s);
      if (std::find(m.degenerate.begin(), m.degenerate.end(), fit) != m.degenerate.end()) {
        EXPECT_EQ(Num(*status, 0, "Status"), 0);
        EXPECT_TRUE(Logged(305, 62, s));
        const nlohmann::json* est = Table("ParameterEstimates", 0, s);
        ASSERT_NE(est, nullptr);
        bool missing = false;
        for (int k = 0; k < p.np; ++k) missing = missing || std::isnan(Num(*est, static_cast<size_t>(k), "StdErr"));
        EXPECT_TRUE(missing);
        ++converged;
        continue;
      }
      bool pinned = false;
      for (const auto& [which, why] : m.stops) {
        if (which != fit) continue;
        pinned = true;
        EXPECT_NE(Num(*status, 0, "Status"), 0);
        EXPECT_NE(Step(s).dump().find(why), std::string::npos) << why;
      }
      if (m.every_stop && !pinned) {
        EXPECT_EQ(Num(*status, 0, "Status"), 0);
      }
      if (Num(*status, 0, "Status") != 0) {
        // A fit that stops still prints its final tables, marked.
        EXPECT_NE(Table("ParameterEstimates", 0, s), nullptr);
        EXPECT_EQ((*Table("EstSummary", 0, s))["label"], "Estimation Summary (Not Converged)");
        stopped += " " + fit;
        continue;
      }
      ++converged;
      const nlohmann::json* est = Table("ParameterEstimates", 0, s);
      const nlohmann::json* anova = Table("ANOVA", 0, s);
      ASSERT_NE(est, nullptr);
      ASSERT_NE(anova, nullptr);
      const auto [le, ls] = nist_lre(p, [&](size_t k) { return Num(*est, k, "Estimate"); },
                                     [&](size_t k) { return Num(*est, k, "StdErr"); });
      EXPECT_GE(le, 7.0);
      if (p.cert_rss < 1e-20) {
        // An exact fit: the residual sum of squares only has to fall below
        // SINGULAR; the standard errors scale with a residual deviation
        // that is rounding noise at this level.
        EXPECT_LT(Num(*anova, 1, "SS"), 1e-20);
        continue;
      }
      if (m.jtj_cov) {
        EXPECT_GE(ls, 6.0);
      }
      EXPECT_GE(lre(Num(*anova, 1, "SS"), p.cert_rss), 6.0);
    }
  }
  std::printf("%s: converged %d of 54; stopped:%s\n", m.name, converged, stopped.c_str());
  EXPECT_EQ(converged, m.converged);
  if (m.every_stop) {
    // The fits nlsLM solves stop here only where pinned above.
    const auto solved = RSolves(QOR_SOURCE_DIR "/tests/data/kurv/nist_nlslm.txt");
    const auto nls = RSolves(QOR_SOURCE_DIR "/tests/data/kurv/nist_nls.txt");
    EXPECT_GE(solved.size(), 38u);
    EXPECT_GE(nls.size(), 38u);
    for (const auto& fit : solved)
      if (stopped.find(" " + fit) != std::string::npos) {
        const bool named = std::any_of(m.stops.begin(), m.stops.end(), [&](const auto& x) { return x.first == fit; });
        EXPECT_TRUE(named) << fit;
        if (m.as_nls) {
          EXPECT_EQ(nls.count(fit), 0u) << fit;
        }
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, krv_nist_methods,
    ::testing::Values(
        // From the first start of Eckerle4 and MGH09 the Gauss-Newton steps
        // run into a region where a term of the model vanishes (its columns
        // of J fade) and the fit cannot leave it; MGH10's rises without
        // bound and its sweep finds no step; from MGH17's the two
        // exponential terms merge, and the criterion holds where the data no
        // longer determine both. nlsLM solves the first two, nls (the same
        // method as GAUSS) none of the four.
        Method{"gauss", "converge=1e-8 maxiter=2000", true, 51,
               {{"Eckerle4/1", "a step failed"}, {"MGH09/1", "iteration limit"}, {"MGH10/1", "no step could"}},
               true, true, {"MGH17/1"}},
        // The ridge starts at 1e-7, so the first steps are Gauss-Newton
        // steps: from the first start of Eckerle4 and MGH09 they run onto the
        // plateaus GAUSS's steps reach and converge where two parameters are
        // not determined; MGH10's sweep finds no step, MGH17's terms merge.
        // (Bennett5 from its first start converges after 1014 iterations:
        // near its minimum the Gauss-Newton step overshoots, and the
        // smallest ridge, 1e-7 of the diagonal, all but stops the steps
        // along its weakest direction.)
        Method{"marquardt", "converge=1e-8 maxiter=2000", true, 53, {{"MGH10/1", "no step could"}}, true, false,
               {"Eckerle4/1", "MGH09/1", "MGH17/1"}},
        // Where the Hessian of the objective is not positive definite the
        // step comes from J'J: NEWTON then goes as GAUSS does.
        Method{"newton", "converge=1e-8 maxiter=2000", false, 51,
               {{"Eckerle4/1", "a step failed"}, {"MGH09/1", "iteration limit"}, {"MGH10/1", "no step could"}},
               true, true, {"MGH17/1"}},
        // Steepest descent, each step the minimiser of the Gauss-Newton
        // model along the gradient: on these problems, whose parameters
        // differ in scale by orders of magnitude, it zigzags and creeps
        // (from BoxBOD's first start it comes within 1e-4 of the estimates
        // in 1000 iterations).
        Method{"gradient", "converge=1e-8 maxiter=1000", true, 0, {{"BoxBOD/1", "iteration limit"}}, false}),
    [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name); });

// Where GAUSS and MARQUARDT stop, their iterations are those of the
// method written out in R (tests/reference/kurv_nist_trace.R: the scaled
// sweep with SINGULAR as the relative pivot tolerance, the relative offset
// R, MARQUARDT's ridge on the diagonal of J'J with its factors 1/10, 1/8
// and 8, GAUSS's step halving from the proposed step): the same points and
// sums of squares iteration by iteration, and the same end. The Gauss-Newton
// steps themselves run into the regions where the fits stop: Eckerle4's
// peak widens without bound, MGH10's model vanishes at every observation
// (J = 0, no step), one of MGH17's exponential terms dies out, MGH09's
// denominator runs off.
struct Trace {
  const char* fit;      // problem/start
  const char* method;
  double tol;           // relative, on the sums of squares and parameters
  const char* why;      // a piece of the note that names the end
  double end_tol;       // relative, on the final sum of squares
  int status = 3;       // of the convergence status: 0 where the criterion holds where the
                        // data do not determine every parameter
};

void PrintTo(const Trace& t, std::ostream* os) { *os << t.fit << " " << t.method; }

class krv_nist_trace : public QorRun, public ::testing::WithParamInterface<Trace> {};

TEST_P(krv_nist_trace, FollowsTheIterationWrittenOutInR) {
  const Trace& t = GetParam();
  const std::string fit = t.fit;
  const std::string name = fit.substr(0, fit.find('/'));
  const int start = std::stoi(fit.substr(fit.find('/') + 1));
  // The R rows and end of this fit.
  std::vector<std::vector<double>> rows;
  std::string why;
  int iterations = -1;
  double end_sse = 0;
  std::ifstream in(QOR_SOURCE_DIR "/tests/data/kurv/nist_trace.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string f, m, kind;
    if (!(s >> f >> m >> kind) || f != fit || m != t.method) continue;
    if (kind == "END") {
      s >> why >> iterations >> end_sse;
      continue;
    }
    std::vector<double> v;
    double x;
    while (s >> x) v.push_back(x);
    rows.push_back(v);   // iter, sse, ridge or step, subiterations, parameters
  }
  ASSERT_FALSE(rows.empty());
  ASSERT_GE(iterations, 0);
  const auto problems = nist_problems();
  const auto p = std::find_if(problems.begin(), problems.end(), [&](const NistProblem& q) { return q.name == name; });
  ASSERT_NE(p, problems.end());
  const Method m{t.method, "converge=1e-8 maxiter=2000", true, 0, {}, false};
  // Each of these fits stops, or converges where the data do not determine
  // every parameter: its step ends with the warnings code.
  ASSERT_EQ(Run(Program(*p, m, start)), 4) << Log();
  const nlohmann::json* hist = Table("IterHistory");
  const nlohmann::json* summary = Table("EstSummary");
  const nlohmann::json* anova = Table("ANOVA");
  ASSERT_NE(hist, nullptr);
  ASSERT_NE(summary, nullptr);
  ASSERT_NE(anova, nullptr);
  ASSERT_GE((*hist)["rows"].size(), rows.size());
  for (const auto& r : rows) {
    const auto it = static_cast<size_t>(r[0]);
    SCOPED_TRACE("iteration " + std::to_string(it));
    ASSERT_EQ(Num(*hist, it, "Iter"), r[0]);
    EXPECT_GE(lre(Num(*hist, it, "SSE"), r[1]), -std::log10(t.tol));
    for (int k = 0; k < p->np; ++k)
      EXPECT_GE(lre(Num(*hist, it, "b" + std::to_string(k + 1)), r[static_cast<size_t>(4 + k)]), -std::log10(t.tol));
  }
  // The same end: the reason, the sum of squares and the iteration count
  // (within 2 percent where the last iterations stand at the rounding floor).
  EXPECT_NE(Step().dump().find(t.why), std::string::npos) << t.why;
  EXPECT_EQ(Num(*Table("ConvergenceStatus"), 0, "Status"), t.status);
  EXPECT_GE(lre(Num(*anova, 1, "SS"), end_sse), -std::log10(t.end_tol));
  double iters = -1;
  for (size_t i = 0; i < (*summary)["rows"].size(); ++i)
    if ((*summary)["rows"][i][0] == "Iterations") iters = (*summary)["rows"][i][1].get<double>();
  EXPECT_NEAR(iters, iterations, 0.02 * iterations) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, krv_nist_trace,
    ::testing::Values(
        // Three plain Gauss-Newton steps (the ridge 1e-7 is below 1e-6): the
        // third widens the peak from b2 = 42 to 7019 for a decrease of 0.2
        // percent; from the fifth b3's column is gone (rank 2) and the fit
        // meets R < 1e-8 at 1415 iterations on the tail of the curve, SSE
        // 0.4982 against the certified 0.0014636.
        Trace{"Eckerle4/1", "marquardt", 1e-9, "not determine every parameter", 1e-12, 0},
        // The same three steps, then 30 halvings of the fourth fail.
        Trace{"Eckerle4/1", "gauss", 1e-12, "a step failed", 1e-12},
        // b2's pivot falls below SINGULAR from the start (rank 2); the sixth
        // step takes b2 to -2.2e11, where exp(b2/(x+b3)) is 0 at every
        // observation: J = 0 and no step.
        Trace{"MGH10/1", "marquardt", 1e-8, "no step could", 1e-12},
        Trace{"MGH10/1", "gauss", 1e-8, "no step could", 1e-12},
        // b5 grows to 27996: b3 exp(-b5 x) is 0 and R < 1e-8 at SSE 0.02452
        // (certified 5.4649e-5).
        Trace{"MGH17/1", "marquardt", 1e-9, "not determine every parameter", 1e-12, 0},
        // b3 and b4 run to -5e9 (SSE 0.0017946 against 3.0751e-4); a
        // condition number of 1e11 at the start leaves 7 digits alike.
        Trace{"MGH09/1", "marquardt", 1e-6, "not determine every parameter", 1e-6, 0}),
    [](const ::testing::TestParamInfo<Trace>& i) {
      std::string s = std::string(i.param.fit) + "_" + i.param.method;
      s.erase(std::remove(s.begin(), s.end(), '/'), s.end());
      return s;
    });

}  // namespace
}  // namespace qor::test
