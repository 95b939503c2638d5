// Every termination criterion and limit stops a real run at the iteration it
// names, with its message. A first run of the ridged Newton technique on
// Rosenbrock's residuals, with every criterion off, records the measures of
// each iteration as the technique hands them to the termination test; the
// measures are recomputed here from the recorded points and values. Then,
// for each criterion, a threshold is set just at the value of its measure at
// the first iteration (from the fourth on) where it falls below all earlier
// ones, and a second run must stop exactly there with the criterion's code
// and message. GCONV2's measure, the relative gradient, is checked to be
// positive at every earlier iteration, so that criterion cannot hold
// trivially.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/nlp/mgh.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"
#include "tests/nlp/tech_run.h"

namespace {

using nlp_test::Harness;
using nlp_test::Mgh;

// What the technique left for the termination test at one call.
struct Rec {
  int code = 0, iters = 0, nf = 0;
  double f = 0, fold = 0, gmax = 0, slope = 0, relgrad = 0, ridge = 0;
  std::vector<double> x, xold;
};

struct Outcome {
  std::vector<Rec> recs;
  int code = 99, iters = -1;
};

// The termination test wrapper: records, and for the MAXTIME case moves the
// run's start time back by a day at the named iteration (a clock that jumps).
struct Ctx {
  const Mgh* m;
  Outcome* run;
  int jump_at = -1;
};

Ctx* ctx_of(NlpProblem* p) { return static_cast<Ctx*>(static_cast<Harness*>(p->user)->tag); }

int recorder(NlpProblem* p, int code) {
  Ctx* c = ctx_of(p);
  Rec r;
  r.code = code, r.iters = static_cast<int>(p->iters), r.nf = p->nfcall;
  r.f = p->f, r.fold = p->fdrv, r.gmax = p->gmax, r.slope = p->tstate1, r.relgrad = p->relgrad;
  r.ridge = p->tstate2;
  r.x.assign(p->x, p->x + p->n), r.xold.assign(p->x0, p->x0 + p->n);
  c->run->recs.push_back(r);
  if (code == 1 && r.iters == c->jump_at) p->time -= 86400.0;
  return znlptrm(p, code);
}

int hessfn(NlpProblem* p) {
  const Mgh& m = *ctx_of(p)->m;
  ++p->nhcall;
  const auto v = nlp_test::mgh_values(m, p->x);
  for (int a = 0; a < m.n; ++a) {
    p->grad[a] = v.g[a];
    for (int b = 0; b <= a; ++b) p->hess[a * (a + 1) / 2 + b] = v.H[a * m.n + b];
  }
  return 0;
}

// Runs NRRIDG with every criterion off, then set() applied.
Outcome solve(const Mgh& m, const std::function<void(NlpProblem*)>& set, int jump_at = -1) {
  Outcome out;
  Ctx ctx{&m, &out, jump_at};
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    nlp_test::Objective o;
    o.n = m.n, o.m = m.m;
    o.resid = [&m](const double* x, double* res) {
      for (int i = 0; i < m.m; ++i) res[i] = m.r(i, x);
      return true;
    };
    o.gradient = [&m](const double* x, double* g) {
      const auto v = nlp_test::mgh_values(m, x);
      for (int a = 0; a < m.n; ++a) g[a] = v.g[a];
    };
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = &ctx;
    p->hessfn = &hessfn;
    p->tech = kNlpNrridg;
    p->maxiter = 20, p->maxfunc = 1e9, p->maxtime = 1e300;
    p->fsize = 1;  // the relative criteria's scale floor: f goes to 0
    p->absconv = -1e300, p->absfconv = 0, p->absgconv = -1, p->absxconv = -1;
    p->fconv = -1, p->gconv = -1, p->xconv = -1, p->fconv2 = -1, p->gconv2 = -1;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &recorder;
    set(p);
    h.set_x(m.x0);
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.iters = static_cast<int>(p->iters);
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

double xdif(const Rec& r) {
  double s = 0;
  for (size_t i = 0; i < r.x.size(); ++i) s += (r.x[i] - r.xold[i]) * (r.x[i] - r.xold[i]);
  return std::sqrt(s);
}

double reldx(const Rec& r) {
  double q = 0;
  for (size_t i = 0; i < r.x.size(); ++i)
    q = std::max(q, std::fabs(r.x[i] - r.xold[i]) / std::max(std::fabs(r.x[i]), std::fabs(r.xold[i])));
  return q;
}

// Rosenbrock's residuals and a constant third one: the minimum value is 0.5
// and not 0, so the relative measures (FCONV, GCONV, GCONV2) fall to 0 with
// the gradient rather than staying of the order of 1.
double offset_r(int i, const double* x) { return i < 2 ? nlp_test::rosen_r(i, x) : 1.0; }
void offset_j(int i, const double* x, double* j) {
  if (i < 2) return nlp_test::rosen_j(i, x, j);
  j[0] = j[1] = 0.0;
}
void offset_h(int i, const double* x, double* h) {
  if (i < 2) return nlp_test::rosen_h(i, x, h);
  nlp_test::zero(h, 4);
}

class StopTable : public nlp_test::ListingTest {};

TEST_F(StopTable, EachCriterionAndLimitStopsAtItsIteration) {
  const Mgh m{"RosenbrockOffset", 2, 3, {-1.2, 1.0}, offset_r, offset_j, offset_h};
  const Outcome base = solve(m, [](NlpProblem*) {});
  ASSERT_EQ(base.code, kNlpMaxIter);  // nothing else stops it
  // The completed iterations (code 1), by number; the start record apart.
  std::map<int, Rec> it;
  const Rec* start = nullptr;
  for (const Rec& r : base.recs) {
    if (r.code == 1) it[r.iters] = r;
    if (r.code == 10) start = &r;
  }
  ASSERT_NE(start, nullptr);
  ASSERT_GE(it.size(), 12u);

  struct Crit {
    const char* name;
    int code;
    bool at_start;  // tested at the start too
    std::function<double(const Rec&)> measure;
    std::function<void(NlpProblem*, double)> set;
  };
  const std::vector<Crit> crits = {
      {"ABSCONV", 1, true, [](const Rec& r) { return r.f; }, [](NlpProblem* p, double t) { p->absconv = t; }},
      {"ABSFCONV", 2, false, [](const Rec& r) { return r.fold - r.f; },
       [](NlpProblem* p, double t) { p->absfconv = t; }},
      {"ABSGCONV", 3, true, [](const Rec& r) { return r.gmax; }, [](NlpProblem* p, double t) { p->absgconv = t; }},
      {"ABSXCONV", 4, false, xdif, [](NlpProblem* p, double t) { p->absxconv = t; }},
      {"FCONV", 5, false, [](const Rec& r) { return (r.fold - r.f) / std::max(std::fabs(r.fold), 1.0); },
       [](NlpProblem* p, double t) { p->fconv = t; }},
      // A ridged step's slope understates the Newton measure: GCONV is not
      // tested on it.
      {"GCONV", 6, false,
       [](const Rec& r) { return r.ridge > 0 ? HUGE_VAL : std::fabs(r.slope) / std::max(std::fabs(r.fold), 1.0); },
       [](NlpProblem* p, double t) { p->gconv = t; }},
      {"XCONV", 7, false, reldx, [](NlpProblem* p, double t) { p->xconv = t; }},
      {"FCONV2", 8, false, [](const Rec& r) { return 0.5 * std::fabs(r.slope); },
       [](NlpProblem* p, double t) { p->fconv2 = t; }},
      {"GCONV2", 9, false, [](const Rec& r) { return r.relgrad; }, [](NlpProblem* p, double t) { p->gconv2 = t; }},
  };
  for (const Crit& c : crits) {
    // The first iteration from the fourth on whose measure is below every
    // earlier one by a clear margin.
    int K = -1;
    double earlier = c.at_start ? c.measure(*start) : HUGE_VAL;
    for (const auto& [k, r] : it) {
      const double v = c.measure(r);
      if (k >= 4 && v > 0 && v * (1 + 1e-6) < earlier) {
        K = k;
        break;
      }
      earlier = std::min(earlier, v);
    }
    ASSERT_GT(K, 0) << c.name;
    const double theta = c.measure(it[K]) * (1 + 1e-9);
    if (c.code == 9) {
      for (const auto& [k, r] : it) {
        if (k < K) {
          EXPECT_GT(r.relgrad, theta) << "relative gradient at iteration " << k;
        }
      }
    }
    const size_t logged = log().size();
    const Outcome got = solve(m, [&](NlpProblem* p) { c.set(p, theta); });
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.iters, K) << c.name;
    EXPECT_NE(log().find(std::string("Convergence criterion (") + c.name + ") satisfied.", logged),
              std::string::npos)
        << c.name;
  }

  // The limits: MAXITER and MAXFUNC stop with -8 at the iteration where the
  // count reaches them, MAXTIME with -9 where the clock jumps.
  const int K = 5;
  size_t logged = log().size();
  Outcome got = solve(m, [](NlpProblem* p) { p->maxiter = 5; });
  EXPECT_EQ(got.code, kNlpMaxIter);
  EXPECT_EQ(got.iters, K);
  EXPECT_NE(log().find("reached MAXITER=5 or MAXFUNC=", logged), std::string::npos);
  const int nf = it[K].nf;
  ASSERT_GT(nf, it[K - 1].nf);
  logged = log().size();
  got = solve(m, [nf](NlpProblem* p) { p->maxfunc = nf; });
  EXPECT_EQ(got.code, kNlpMaxIter);
  EXPECT_EQ(got.iters, K);
  EXPECT_NE(log().find("or MAXFUNC=" + std::to_string(nf), logged), std::string::npos);
  logged = log().size();
  got = solve(m, [](NlpProblem* p) { p->maxtime = 3600; }, K);
  EXPECT_EQ(got.code, kNlpMaxTime);
  EXPECT_EQ(got.iters, K);
  EXPECT_NE(log().find("time limit of MAXTIME was reached", logged), std::string::npos);
}

}  // namespace

namespace {

// A NaN from the objective, its gradient or the start point is a failed
// evaluation: no technique may end such a run with a convergence code, and
// every run ends (the simplex techniques looped on a NaN value).
struct NanCase {
  const char* name;
  int tech;
  bool lsq;
};

enum NanWhere { kStartPoint, kEverywhere, kAwayFromStart, kGradient };

struct NanRun {
  int c1 = 0, code = 99;
  double f = 0;
  std::vector<double> x;
};

NanRun nan_run(const NanCase& tc, NanWhere where) {
  NanRun out;
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    auto bad = [where](const double* x) {
      return where == kEverywhere || (where == kAwayFromStart && x[0] > 0.0);
    };
    nlp_test::Objective o;
    o.n = 2;
    o.m = tc.lsq ? 2 : 0;
    o.resid = [&](const double* x, double* res) {
      for (int i = 0; i < 2; ++i) res[i] = bad(x) ? qnan : nlp_test::rosen_r(i, x);
      return true;
    };
    o.value = [&](const double* x, double* f) {
      const double a = nlp_test::rosen_r(0, x), b = nlp_test::rosen_r(1, x);
      *f = bad(x) ? qnan : 0.5 * (a * a + b * b);
      return true;
    };
    o.gradient = [&](const double* x, double* g) {
      double j0[2], j1[2];
      nlp_test::rosen_j(0, x, j0), nlp_test::rosen_j(1, x, j1);
      const double a = nlp_test::rosen_r(0, x), b = nlp_test::rosen_r(1, x);
      for (int k = 0; k < 2; ++k) g[k] = (bad(x) || where == kGradient) ? qnan : a * j0[k] + b * j1[k];
    };
    static const Mgh rosen{"Rosenbrock", 2, 2, {-1.2, 1.0}, nlp_test::rosen_r, nlp_test::rosen_j, nlp_test::rosen_h};
    Harness h(o);
    h.tag = const_cast<Mgh*>(&rosen);
    NlpProblem* p = h.p();
    p->hessfn = &nlp_test::mgh_hess;
    nlp_test::default_criteria(p);
    p->tech = tc.tech;
    p->maxiter = 500, p->maxfunc = 5000;
    if (tc.tech == kNlpCongra) p->update = 2;
    if (tc.tech == kNlpQuanew || tc.tech == kNlpQuanewDual || tc.tech == kNlpDbldog || tc.tech == kNlpHyquan)
      p->update = 1;
    h.set_x({where == kStartPoint ? qnan : -1.2, 1.0});
    znlptins();
    out.c1 = znlpdrv(p, 1, 0, 0, 0);
    if (out.c1 != 0) return 0;
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.x.assign(p->x, p->x + 2);
    return 0;
  });
  EXPECT_FALSE(r.exited) << tc.name;
  return out;
}

class NanTest : public nlp_test::ListingTest, public ::testing::WithParamInterface<NanCase> {};

TEST_P(NanTest, NeverEndsAsConverged) {
  const NanCase tc = GetParam();
  const bool simplex = tc.tech == kNlpNmsimp || tc.tech == kNlpNmsim2;
  auto logged = [&](size_t from, const char* text) { return log().find(text, from) != std::string::npos; };
  // A NaN start point is not evaluated; a NaN objective at the start ends
  // the run before any technique.
  size_t from = log().size();
  NanRun got = nan_run(tc, kStartPoint);
  EXPECT_EQ(got.c1, kNlpStartFailed);
  EXPECT_TRUE(logged(from, "The start point has a parameter that is missing, infinite or not a number."));
  from = log().size();
  got = nan_run(tc, kEverywhere);
  EXPECT_EQ(got.c1, kNlpStartFailed);
  EXPECT_TRUE(logged(from, "The objective function returned a value that is infinite or not a number"));
  // A NaN gradient at the start fails the start of a technique that uses
  // it; the simplex techniques do not read it.
  got = nan_run(tc, kGradient);
  if (simplex) {
    EXPECT_GE(got.code, 1);
    EXPECT_LE(got.code, 9);
    EXPECT_NEAR(got.x[0], 1.0, 1e-3);
  } else {
    EXPECT_EQ(got.c1, kNlpStartDerivFailed);
  }
  // NaN beyond x0 = 0, where the minimum (1, 1) lies: the run ends, at a
  // point the objective is defined at, and a criterion met there with a
  // large gradient comes with the warning.
  from = log().size();
  got = nan_run(tc, kAwayFromStart);
  ASSERT_EQ(got.c1, 0);
  ASSERT_EQ(got.x.size(), 2u);
  EXPECT_TRUE(std::isfinite(got.f)) << got.code;
  EXPECT_LE(got.x[0], 0.0);
  EXPECT_TRUE(std::isfinite(got.x[1]));
  const bool converged = (got.code >= 1 && got.code <= 9) || (got.code >= 101 && got.code <= 109);
  if (converged) {
    EXPECT_TRUE(logged(from, "the result may lie at the edge of the region")) << got.code;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Techniques, NanTest,
    ::testing::Values(NanCase{"TRUREG", kNlpTrureg, false}, NanCase{"NEWRAP", kNlpNewrap, false},
                      NanCase{"NRRIDG", kNlpNrridg, false}, NanCase{"NRLINS", kNlpNrlins, false},
                      NanCase{"GAUNEW", kNlpGaunew, true}, NanCase{"LEVMAR", kNlpLevmar, true},
                      NanCase{"DBLDOG", kNlpDbldog, false}, NanCase{"QUANEW", kNlpQuanew, false},
                      NanCase{"DUQUAN", kNlpQuanewDual, false}, NanCase{"HYQUAN", kNlpHyquan, true},
                      NanCase{"CONGRA", kNlpCongra, false}, NanCase{"NMSIMP", kNlpNmsimp, false},
                      NanCase{"NMSIM2", kNlpNmsim2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A gradient by forward differences of an objective noisy at 1e-10 (a
// smooth quadratic plus a deterministic noise drawn from x's bits, as
// rounding is) reads several 1e-3 at the minimum itself, with the default
// difference steps: the run that reached the minimum is not warned of a
// large gradient (it was), while one stopped early by a loose criterion,
// whose gradient is far above that rounding, still is.
class NoisyGradient : public nlp_test::ListingTest {
 protected:
  struct Got {
    int code = 99;
    std::vector<double> x;
  };
  Got run(double absfconv) {
    Got got;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      nlp_test::Objective o;
      o.n = 2;
      o.value = [](const double* x, double* f) {
        uint64_t bits[2];
        std::memcpy(bits, x, sizeof bits);
        uint64_t h = bits[0] * 0x9E3779B97F4A7C15ull ^ (bits[1] + 0x632BE59BD9B4E019ull);
        h ^= h >> 31, h *= 0xBF58476D1CE4E5B9ull, h ^= h >> 29;
        const double noise = static_cast<double>(h >> 11) / 9007199254740992.0 * 2 - 1;
        *f = 0.5 * ((x[0] - 1) * (x[0] - 1) + 10 * (x[1] + 2) * (x[1] + 2)) + 1e-10 * noise;
        return true;
      };
      Harness h(o);
      NlpProblem* p = h.p();
      nlp_test::default_criteria(p);
      p->tech = kNlpNmsimp;
      p->fdcode = 1;
      p->gradfn = &znlpfig;
      p->absgconv = 0, p->gconv = 0, p->fconv = 0, p->fconv2 = 1e-16, p->fsize = 1;
      p->absfconv = absfconv;
      h.set_x({-3.0, 2.0});
      const nlp_test::Outcome out = nlp_test::drive(h, 2);
      got.code = out.code;
      got.x = out.x;
      return 0;
    });
    EXPECT_FALSE(r.exited);
    return got;
  }
};

TEST_F(NoisyGradient, TheLargeGradientCheckLooksBeyondItsRounding) {
  const char* warning = "The gradient is large at the final point";
  size_t from = log().size();
  Got got = run(0);
  ASSERT_GE(got.code, 1) << log();
  ASSERT_EQ(got.x.size(), 2u);
  EXPECT_NEAR(got.x[0], 1.0, 1e-3);
  EXPECT_NEAR(got.x[1], -2.0, 1e-3);
  EXPECT_EQ(log().find(warning, from), std::string::npos) << log().substr(from);
  from = log().size();
  got = run(10.0);
  ASSERT_GE(got.code, 1) << log();
  EXPECT_NE(log().find(warning, from), std::string::npos) << log().substr(from);
}

}  // namespace
