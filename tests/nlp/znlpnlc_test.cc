// The techniques for nonlinear constraints run as a procedure runs them
// (driver start pass, then the technique of the record's code):
//  - SQP with watchdog (QUANEW, technique 11), the derivative-free
//    method (NMSIMP, technique 14) and the variable-metric technique with
//    watchdog (VMCWD, technique 21) on the nonlinearly constrained
//    Hock-Schittkowski problems from the standard starts reach the
//    published optima, or stop with the failure code the table names;
//  - SQP's and VMCWD's Lagrange multipliers at the optimum are those of the KKT
//    system solved independently (tests/reference/nlp_hs_nonlinear.R,
//    fixture tests/nlp/data/hs_nonlinear.csv).
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/nlpint.h"
#include "nlp/znlpt.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/hs_nlc.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Dual;
using nlp_test::Harness;
using nlp_test::HsNlc;
using nlp_test::Objective;

class NlcTest : public qor::test::HostTest {};

constexpr double kInf = 1.7976931348623157e308;

// The published optimum and the KKT multipliers of the reference.
struct Reference {
  std::vector<double> x, con, lb, ub;
  double f = 0;
};
std::map<std::string, Reference> read_reference() {
  std::map<std::string, Reference> t;
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/hs_nonlinear.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string name, kind, idx, val;
    std::getline(ss, name, ','), std::getline(ss, kind, ','), std::getline(ss, idx, ','), std::getline(ss, val, ',');
    Reference& r = t[name];
    const size_t i = std::stoul(idx);
    const double v = std::stod(val);
    auto put = [&](std::vector<double>& vec) {
      if (vec.size() <= i) vec.resize(i + 1, 0.0);
      vec[i] = v;
    };
    if (kind == "x") put(r.x);
    else if (kind == "f") r.f = v;
    else if (kind == "con") put(r.con);
    else if (kind == "lb") put(r.lb);
    else if (kind == "ub") put(r.ub);
  }
  return t;
}

struct Outcome {
  int start = 0, code = 99;
  double f = 0, viol = 0;
  std::vector<double> x, con, lb, ub;  // multipliers in the reference's layout
  int nf = 0, ng = 0, iters = 0;
  double instep = 0;  // INSTEP in the record after the run
};

struct Ctx {
  const HsNlc* h;
  std::vector<double> A;  // linear rows
  std::vector<double> k;  // the caller's parameter j is x_j k_j (all 1: x itself)
  // The problem's x from the caller's parameters u.
  std::vector<Dual> x(const double* u) const {
    std::vector<double> v(u, u + h->n);
    for (int j = 0; j < h->n; ++j) v[j] /= k[j];
    return nlp_test::seed(h->n, v.data());
  }
};

int confn(NlpProblem* p) {
  const Ctx& c = *static_cast<const Ctx*>(static_cast<Harness*>(p->user)->tag);
  const auto x = c.x(p->x);
  std::vector<Dual> v(c.h->ncon);
  c.h->c(x.data(), v.data());
  for (int k = 0; k < p->nnlc; ++k) p->nlcval[k] = v[k].v;
  return 0;
}
int conjacfn(NlpProblem* p) {
  const Ctx& c = *static_cast<const Ctx*>(static_cast<Harness*>(p->user)->tag);
  const int n = c.h->n;
  const auto x = c.x(p->x);
  std::vector<Dual> v(c.h->ncon);
  c.h->c(x.data(), v.data());
  for (int k = 0; k < p->nnlc; ++k)
    for (int j = 0; j < n; ++j) p->nlcjac[k * n + j] = v[k].d[j] / c.k[j];
  return 0;
}
int lin_row(void* work, int row, double* out) {
  const Ctx& c = *static_cast<const Ctx*>(work);
  const int n = c.h->n;
  for (int j = 0; j < n; ++j) out[j] = c.A[static_cast<size_t>(row) * n + j];
  return 0;
}

// Runs technique tech on the problem: the driver's start pass, then the
// technique entry of the code. With units (n values k_j), the caller's
// parameters are x_j k_j, given to the optimizer with those unit factors,
// and the technique runs as the driver runs it, in the parameters' units;
// x and the multipliers come back in the problem's units.
Outcome run(int tech, const HsNlc& hs, int version = 2, double print = 0.0, double instep = 0.0,
            const std::vector<double>& units = {}) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const int n = hs.n, nnl = hs.ncon - hs.nlin, nlin = hs.nlin;
    Ctx ctx{&hs, {}, units.empty() ? std::vector<double>(n, 1.0) : units};
    Objective o;
    o.n = n;
    o.value = [&ctx](const double* u, double* f) {
      const auto d = ctx.x(u);
      *f = ctx.h->f(d.data()).v;
      return std::isfinite(*f);
    };
    o.gradient = [&ctx](const double* u, double* g) {
      const auto d = ctx.x(u);
      const Dual f = ctx.h->f(d.data());
      for (int j = 0; j < ctx.h->n; ++j) g[j] = f.d[j] / ctx.k[j];
    };
    Harness h(o);
    h.tag = &ctx;
    NlpProblem* p = h.p();
    p->tech = tech;
    p->version = version;
    p->print = print;
    p->maxiter = 200, p->maxfunc = tech == kNlpNmsimp ? 5000 : 2000, p->maxtime = kInf;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8, p->lcsingular = 1e-8, p->nlclim = 20;
    p->termfn = &znlptrm;
    if (tech == kNlpNmsimp) p->instep = 0.5, p->absxconv = 1e-8, p->fconv2 = 1e-6;
    if (instep != 0.0) p->instep = instep;
    // Constraints.
    std::vector<double> nlcval(nnl + 1), nlcjac(static_cast<size_t>(nnl) * n + 1), rhs(nlin + 1), row(n);
    std::vector<double> lag(n + hs.ncon + 1, 0.0);
    std::vector<int32_t> act(n + hs.ncon + 1, 0);
    p->nlcon = 1, p->nnlc = nnl, p->nnlceq = hs.neq;
    p->nlcval = nlcval.data(), p->nlcjac = nlcjac.data();
    p->confn = &confn, p->conjacfn = &conjacfn;
    if (nlin > 0) {
      // Linear rows from the constant gradients; a'x >= -c(0).
      std::vector<double> zero(n, 0.0);
      const auto d = nlp_test::seed(n, zero.data());
      std::vector<Dual> v(hs.ncon);
      hs.c(d.data(), v.data());
      for (int k = 0; k < nlin; ++k) {
        for (int j = 0; j < n; ++j) ctx.A.push_back(v[nnl + k].d[j] / ctx.k[j]);
        rhs[k] = -v[nnl + k].v;
      }
      p->lincon = 1, p->nlc = nlin, p->nlceq = 0;
      p->lcrowfn = &lin_row, p->lswork = &ctx, p->lcrhs = rhs.data(), p->lcrow = row.data();
    }
    auto in_units = [&](double b, int j) { return std::fabs(b) < kInf ? b * ctx.k[j] : b; };
    for (int j = 0; j < n; ++j) {
      p->lower[j] = in_units(hs.lo[j], j), p->upper[j] = in_units(hs.up[j], j);
      if (hs.lo[j] > -kInf || hs.up[j] < kInf) p->bounds = 1;
    }
    std::vector<double> gscale(ctx.k);
    gscale.push_back(1.0);
    if (!units.empty()) p->gscale = gscale.data();
    p->actlist = act.data(), p->lagmult = lag.data();
    std::vector<double> u0(n);
    for (int j = 0; j < n; ++j) u0[j] = hs.x0[j] * ctx.k[j];
    h.set_x(u0);
    znlptins();
    out.start = znlpdrv(p, 1, 0, 0, 0);
    if (out.start != 0) return 0;
    p->phase = kNlpPhaseIterate;
    out.code = units.empty() ? znlptget(tech)(p) : nlp::run_in_units(p, znlptget(tech));
    out.f = p->f;
    out.x.assign(p->x, p->x + n);
    for (int j = 0; j < n; ++j) out.x[j] /= ctx.k[j];
    out.viol = p->maxviol;
    out.nf = p->nfcall;
    out.ng = p->ngcall;
    out.iters = static_cast<int>(p->iters);
    out.instep = p->instep;
    // The multipliers: active bounds in parameter order, then the active
    // list (linear rows by index, nonlinear constraints after them).
    out.con.assign(hs.ncon, 0.0), out.lb.assign(n, 0.0), out.ub.assign(n, 0.0);
    int k = 0;
    for (int j = 0; j < n && p->bounds != 0; ++j) {
      if (p->bstat[j] == 1 || p->bstat[j] == 2) out.lb[j] = lag[k++] * ctx.k[j];
      else if (p->bstat[j] == -1) out.ub[j] = lag[k++] * ctx.k[j];
    }
    for (int a = 0; a < p->nactc; ++a) {
      const int e = act[a];
      out.con[e >= p->nlc ? e - p->nlc : nnl + e] = lag[k + a];
    }
    p->lagmult = nullptr, p->actlist = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << hs.name;
  return out;
}

struct Case {
  int tech;
  HsNlc h;
  int version = 2;  // SQP: 1 the monotone method without the watchdog
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.tech << "/" << c.h.name; }

std::vector<Case> cases() {
  std::vector<Case> v;
  for (int t : {kNlpQuanewDual, kNlpNmsimp, kNlpVmcwd})
    for (const auto& h : nlp_test::hs_nlc_problems()) v.push_back({t, h});
  for (const auto& h : nlp_test::hs_nlc_problems()) v.push_back({kNlpQuanewDual, h, 1});
  return v;
}

// Runs that do not reach the published optimum, with the code they end
// with: HS13's constraint qualification fails at the optimum (1, 0), where
// the constraint gradient (-3(1 - x1)^2, -1) and the active bound x2 >= 0
// are parallel and no multipliers exist.
// The derivative-free method on HS106 (variables in the thousands, the
// first rho 0.5) spends its MAXFUNC + 5n evaluations before the first end
// of iteration.
// SQP on HS13 ends with a step failure next to (1, 0): the subproblem's
// multipliers grow without bound as the linearisations lose the
// constraint qualification. So does the monotone SQP (VERSION 1) from the
// start point the driver makes of (-2, -2): the parameters below their
// bounds moved inside the box, to (1, 1).
// VMCWD on HS13 likewise; on HS106 it spends its 200 iterations with the
// constraints still violated by about 0.02 (from the identity as the first
// Hessian approximation, the steps of the variables in the thousands stay
// small).
const std::map<std::string, int> kUnmet = {{"11,HS13", kNlpStepFailed},
                                           {"11v1,HS13", kNlpStepFailed},
                                           {"14,HS106", kNlpMaxIter},
                                           {"21,HS13", kNlpStepFailed},
                                           {"21,HS106", kNlpMaxIter}};
// Published optima without multipliers (no KKT point): HS13 at (1, 0),
// reached by the derivative-free method (f within 1e-4).
const std::map<std::string, Reference> kNoKkt = {{"HS13", {{1.0, 0.0}, {}, {}, {}, 1.0}}};
// Problems whose standard start leads to another KKT point, a local
// minimum, with its reference name: HS15 from (-2, 1) to
// (-0.79212, -1.26243), f = 360.3798, where x1 x2 >= 1 is active (VMCWD,
// whose first steps are full steps from the identity, reaches the published
// optimum instead).
const std::map<std::string, std::string> kLocal = {{"HS15", "HS15local"}};

class NlcHsTest : public NlcTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NlcHsTest, ReachesThePublishedOptimumWithTheKktMultipliers) {
  const Case& c = GetParam();
  static const auto ref = read_reference();
  const Outcome r = run(c.tech, c.h, c.version);
  const std::string key = std::to_string(c.tech) + (c.version == 1 ? "v1," : ",") + c.h.name;
  std::ostringstream what;
  what << key << " start " << r.start << " code " << r.code << " f " << r.f << " viol " << r.viol << " iters "
       << r.iters << " nf " << r.nf << " x";
  for (double v : r.x) what << " " << v;
  ASSERT_EQ(r.start, 0) << what.str();
  if (const auto nk = kNoKkt.find(c.h.name); nk != kNoKkt.end() && kUnmet.count(key) == 0) {
    EXPECT_GE(r.code, 1) << what.str();
    EXPECT_LE(r.code, 9) << what.str();
    EXPECT_NEAR(r.f, nk->second.f, 1e-4) << what.str();
    for (int j = 0; j < c.h.n; ++j) EXPECT_NEAR(r.x[j], nk->second.x[j], 1e-3) << what.str();
    return;
  }
  if (const auto u = kUnmet.find(key); u != kUnmet.end()) {
    EXPECT_EQ(r.code, u->second) << what.str();
    return;
  }
  const auto alt = c.tech == kNlpVmcwd ? kLocal.end() : kLocal.find(c.h.name);
  const auto it = ref.find(alt != kLocal.end() ? alt->second : c.h.name);
  ASSERT_NE(it, ref.end());
  const Reference& want = it->second;
  EXPECT_GE(r.code, 1) << what.str();
  EXPECT_LE(r.code, 9) << what.str();
  EXPECT_NEAR(r.f, want.f, std::max(1e-6 * std::fabs(want.f), 1e-8)) << what.str();
  for (int j = 0; j < c.h.n; ++j)
    EXPECT_NEAR(r.x[j], want.x[j], 1e-3 * std::max(1.0, std::fabs(want.x[j]))) << "x" << j << " " << what.str();
  EXPECT_LE(r.viol, 1e-4) << what.str();
  if (c.tech == kNlpNmsimp) return;
  for (int i = 0; i < c.h.ncon; ++i)
    EXPECT_NEAR(r.con[i], want.con[i], 1e-3 * std::max(1.0, std::fabs(want.con[i]))) << "con" << i << " " << what.str();
  for (int j = 0; j < c.h.n; ++j) {
    EXPECT_NEAR(r.lb[j], want.lb[j], 1e-3 * std::max(1.0, std::fabs(want.lb[j]))) << "lb" << j << " " << what.str();
    EXPECT_NEAR(r.ub[j], want.ub[j], 1e-3 * std::max(1.0, std::fabs(want.ub[j]))) << "ub" << j << " " << what.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Hs, NlcHsTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  const int t = info.param.tech;
  return std::string(t == kNlpQuanewDual ? (info.param.version == 1 ? "SQP1" : "SQP")
                                         : (t == kNlpVmcwd ? "VMCWD" : "NMSIMP")) +
         "_" +
         info.param.h.name;
});

// The SQP technique (QUANEW with nonlinear constraints) with the
// parameters in other units (each parameter 1e-5 or 1e6 times its value,
// told to the optimizer as unit factors): the technique works in the
// parameters' own units, so that its steps, the subproblem's box and the
// weight of its relaxation, the merit function's penalties, the restoration
// of feasibility and the criteria are those of the problem in its units:
// the same status, iterations and calls, and the same optimum and
// multipliers. On HS13, which has no KKT point, the run ends with a step
// failure where the multipliers grow without bound: only its status is
// compared.
TEST_F(NlcTest, SqpInOtherUnitsOfTheParametersRunsAsInTheirOwn) {
  for (const auto& hs : nlp_test::hs_nlc_problems()) {
    std::vector<double> ones(hs.n, 1.0), mixed(hs.n), flipped(hs.n);
    for (int j = 0; j < hs.n; ++j) mixed[j] = j % 2 == 0 ? 1e-5 : 1e6, flipped[j] = j % 2 == 0 ? 1e6 : 1e-5;
    const Outcome ref = run(kNlpQuanewDual, hs, 2, 0.0, 0.0, ones);
    ASSERT_EQ(ref.start, 0) << hs.name;
    for (const auto& k : {mixed, flipped}) {
      const Outcome r = run(kNlpQuanewDual, hs, 2, 0.0, 0.0, k);
      const std::string what = hs.name + " units " + std::to_string(k[0]);
      ASSERT_EQ(r.start, 0) << what;
      EXPECT_EQ(r.code, ref.code) << what;
      if (hs.name == "HS13") continue;
      EXPECT_EQ(r.iters, ref.iters) << what;
      EXPECT_EQ(r.nf, ref.nf) << what;
      EXPECT_EQ(r.ng, ref.ng) << what;
      EXPECT_NEAR(r.f, ref.f, 1e-9 * std::max(1.0, std::fabs(ref.f))) << what;
      for (int j = 0; j < hs.n; ++j)
        EXPECT_NEAR(r.x[j], ref.x[j], 1e-7 * std::max(1.0, std::fabs(ref.x[j]))) << what << " x" << j;
      for (int i = 0; i < hs.ncon; ++i)
        EXPECT_NEAR(r.con[i], ref.con[i], 1e-6 * std::max(1.0, std::fabs(ref.con[i]))) << what << " con" << i;
    }
  }
}

// SQP takes INSTEP only in (0, 1]: a larger value is forced to 1.0 in the
// record, so the run is the one with INSTEP=1 (same path and counts); a
// value inside the range is kept and changes the first steps.
TEST_F(NlcTest, SqpInstepAboveOneIsForcedToOne) {
  for (const auto& hs : nlp_test::hs_nlc_problems()) {
    if (hs.name != "HS14" && hs.name != "HS43" && hs.name != "HS65") continue;
    const Outcome one = run(kNlpQuanewDual, hs, 2, 0.0, 1.0);
    const Outcome five = run(kNlpQuanewDual, hs, 2, 0.0, 5.0);
    ASSERT_GE(one.code, 1) << hs.name;
    ASSERT_LE(one.code, 9) << hs.name;
    EXPECT_EQ(five.code, one.code) << hs.name;
    EXPECT_EQ(five.iters, one.iters) << hs.name;
    EXPECT_EQ(five.nf, one.nf) << hs.name;
    EXPECT_EQ(five.ng, one.ng) << hs.name;
    EXPECT_EQ(five.f, one.f) << hs.name;
    EXPECT_EQ(five.x, one.x) << hs.name;
    EXPECT_EQ(five.instep, 1.0) << hs.name;
    const Outcome half = run(kNlpQuanewDual, hs, 2, 0.0, 0.5);
    EXPECT_EQ(half.instep, 0.5) << hs.name;
  }
}

// A linearization that admits no step: at (0, 1) the equality x1^2 = 1
// has the gradient 0, so its linearization reads -xi = 0. VMCWD's
// subproblem finds no feasible point with xi fixed at 1, tries again with
// xi free, and ends with xi = 0 (-2, logged); the run ends with a step
// failure. Away from the stationary point (from (0.5, 1)) both methods
// reach (1, 0).
class QpRelaxation : public nlp_test::ListingTest {};

TEST_F(QpRelaxation, InconsistentLinearizationAndItsRelaxation) {
  HsNlc hs{"flat", 2, 1, 1, 0, {0.0, 1.0}, {}, {}, [](const Dual* x) { return sq(x[0]) + sq(x[1]); },
           [](const Dual* x, Dual* c) { c[0] = sq(x[0]) - 1; }};
  hs.lo.assign(2, -1.7976931348623157e308), hs.up.assign(2, 1.7976931348623157e308);
  const Outcome v = run(kNlpVmcwd, hs);
  EXPECT_LT(v.code, 0);
  const std::string lg = log();
  EXPECT_NE(lg.find("***Second trial for feasible point."), std::string::npos) << lg;
  EXPECT_NE(lg.find("***ERROR: NLPQAS not successful: rc= -2."), std::string::npos) << lg;
  hs.x0 = {0.5, 1.0};
  for (int t : {kNlpVmcwd, kNlpQuanewDual}) {
    const Outcome r = run(t, hs);
    EXPECT_GE(r.code, 1) << t;
    EXPECT_NEAR(r.x[0], 1.0, 1e-5) << t;
    EXPECT_NEAR(r.x[1], 0.0, 1e-5) << t;
    EXPECT_NEAR(r.f, 1.0, 1e-8) << t;
  }
}

// The debug listing of SQP (print level above 10): a block framed by lines
// of asterisks before every line search, with f, the merit value, x and c,
// and a last block with the return code and the counts of the run.
class SqpDebug : public nlp_test::ListingTest {};

TEST_F(SqpDebug, FramesEveryLineSearchAndTheEndWithTheReturnCode) {
  HsNlc hs;
  for (const auto& h : nlp_test::hs_nlc_problems())
    if (h.name == "HS14") hs = h;
  ASSERT_EQ(hs.name, "HS14");
  const Outcome r = run(kNlpQuanewDual, hs, 2, 11.0);
  ASSERT_GE(r.code, 1);
  ASSERT_LE(r.code, 9);
  std::vector<std::string> lines;
  {
    std::istringstream in(listing_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const std::string stars = " " + std::string(48, '*');
  std::vector<size_t> frame;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == stars) frame.push_back(i);
  // Blocks open and close with the asterisk line: one per line search, and
  // the last one at the end.
  ASSERT_GE(frame.size(), 4u);
  ASSERT_EQ(frame.size() % 2, 0u);
  auto block = [&](size_t b) {
    return std::vector<std::string>(lines.begin() + frame[2 * b] + 1, lines.begin() + frame[2 * b + 1]);
  };
  auto has = [](const std::vector<std::string>& v, const std::string& text) {
    for (const auto& l : v)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  const auto first = block(0);
  EXPECT_TRUE(has(first, " Iterations= 0, Function Calls= ")) << listing_.str();
  EXPECT_TRUE(has(first, " The current values of f, x, and c are as follows:"));
  EXPECT_FALSE(has(first, "Return Code"));
  const auto last = block(frame.size() / 2 - 1);
  EXPECT_TRUE(has(last, " VMCWD Return Code: " + std::to_string(r.code))) << listing_.str();
  char counts[128];
  std::snprintf(counts, sizeof counts, " Iterations= %d, Function Calls= %d, Gradient Calls= %d", r.iters, r.nf, r.ng);
  EXPECT_TRUE(has(last, counts)) << listing_.str();
  char objf[96];
  std::snprintf(objf, sizeof objf, " ObjF= %20.10f, PSIcur=", r.f);
  EXPECT_TRUE(has(last, objf)) << listing_.str();
  EXPECT_TRUE(has(last, " These values are also the optimal ones."));
  EXPECT_FALSE(has(last, "The current values"));
  // x and c as titled rows.
  int titles = 0;
  for (const auto& l : last) {
    const size_t a = l.find_first_not_of(' ');
    if (a != std::string::npos && (l.substr(a) == "X" || l.substr(a) == "C")) ++titles;
  }
  EXPECT_EQ(titles, 2) << listing_.str();
}

}  // namespace
