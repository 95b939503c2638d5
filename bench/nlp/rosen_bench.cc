// Every technique of the optimizer on the extended Rosenbrock function in
// 2, 10 and 100 variables from the standard start (-1.2, 1, -1.2, 1, ...),
// run through the driver as a procedure runs it, beside R's optim (BFGS,
// CG, Nelder-Mead) and nlminb on the same problem (bench/nlp/rosen_bench.R
// writes their counts and times to rosen_bench_r.json).
//
// For each run: the evaluations (objective, gradient, Hessian), the wall
// time per run, and the optimizer's own time per evaluation (run time less
// the time spent in the callbacks, over the number of evaluations). R's
// own time per evaluation is measured the same way (its objective,
// gradient and Hessian timed alone over the same number of calls). Each
// technique is set beside its R counterpart (the quasi-Newton forms beside
// optim's BFGS, CONGRA beside its CG, NMSIMP beside Nelder-Mead, DBLDOG and
// the least-squares techniques beside nlminb with the gradient, which runs
// a double dogleg, and the techniques that take the Hessian beside nlminb
// with the Hessian); the last column is R's own time per evaluation over
// ours. Results: bench/nlp/README.md.
//
// The least-squares techniques get the callbacks a procedure installs for
// them: GAUNEW the residual Jacobian (written column by column to the
// Jacobian store), LEVMAR and HYQUAN the crossproduct J'J with the
// gradient J'r (leaving J in the store, as the crossproduct routines do).
// Each of those calls is timed like the other callbacks and counted as one
// evaluation: it increments the Hessian count nh (as the tests' Jacobian
// and crossproduct callbacks do), and the table divides by nf + ng + nh.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/hostcore.h"
#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;
using Clock = std::chrono::steady_clock;

double g_cbtime = 0.0;  // seconds spent in the callbacks
long g_ntimed = 0;      // timed callback calls
constexpr double kHuge = 1.7976931348623157e308;

struct Timer {
  Clock::time_point t0 = Clock::now();
  ~Timer() {
    g_cbtime += std::chrono::duration<double>(Clock::now() - t0).count();
    ++g_ntimed;
  }
};

// The part of a timed call's clock reads that falls outside its timed
// window (half of each read, and the sum): the measurement's cost, not the
// optimizer's, so each run's callback time takes it once per timed call.
// Measured on empty timed calls, least of five blocks.
double timer_leak() {
  double best = kHuge;
  for (int b = 0; b < 5; ++b) {
    constexpr int kCalls = 200000;
    g_cbtime = 0.0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      Timer t;
      asm volatile("" ::: "memory");
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, (wall - g_cbtime) / kCalls);
  }
  return std::max(best, 0.0);
}
double g_leak = 0.0;

// The harness's callbacks, timed whole (the objective's sum of squares
// and the closure calls are evaluation time, not the optimizer's).
NlpFn g_objfn = nullptr, g_gradfn = nullptr;
int timed_obj(NlpProblem* p) {
  Timer t;
  return g_objfn(p);
}
int timed_grad(NlpProblem* p) {
  Timer t;
  return g_gradfn(p);
}

// Residuals of the extended Rosenbrock function: f = 0.5 sum r_i^2.
bool resid(int n, const double* x, double* r) {
  for (int i = 0; i < n / 2; ++i) {
    r[2 * i] = 10.0 * (x[2 * i + 1] - x[2 * i] * x[2 * i]);
    r[2 * i + 1] = 1.0 - x[2 * i];
  }
  return true;
}
void grad(int n, const double* x, double* g) {
  for (int i = 0; i < n / 2; ++i) {
    const double a = x[2 * i], b = x[2 * i + 1], r0 = 10.0 * (b - a * a), r1 = 1.0 - a;
    g[2 * i] = -20.0 * a * r0 - r1;
    g[2 * i + 1] = 10.0 * r0;
  }
}
int hessfn(NlpProblem* p) {
  Timer t;
  const int n = p->n;
  ++p->nhcall;
  std::fill(p->hess, p->hess + p->nn, 0.0);
  for (int i = 0; i < n / 2; ++i) {
    const double a = p->x[2 * i], b = p->x[2 * i + 1];
    const int j = 2 * i, k = j + 1;
    // 0.5 (100 (b - a^2)^2 + (1 - a)^2): second derivatives.
    p->hess[static_cast<size_t>(j) * (j + 3) / 2] = 600.0 * a * a - 200.0 * b + 1.0;
    p->hess[static_cast<size_t>(k) * (k + 1) / 2 + j] = -200.0 * a;
    p->hess[static_cast<size_t>(k) * (k + 3) / 2] = 100.0;
    p->grad[j] = -200.0 * a * (b - a * a) - (1.0 - a);
    p->grad[k] = 100.0 * (b - a * a);
  }
  ++p->ngcall;
  return 0;
}

// The residual Jacobian of the extended Rosenbrock function into the
// Jacobian store, column by column (column 2i: -20 x_2i in row 2i and -1 in
// row 2i+1; column 2i+1: 10 in row 2i). One evaluation (nh).
void write_jac(NlpProblem* p) {
  const int n = p->n;
  std::vector<double> col(p->nfun, 0.0);
  for (int j = 0; j < n; ++j) {
    const int i = j & ~1;
    if (j == i) col[i] = -20.0 * p->x[i], col[i + 1] = -1.0;
    else col[i] = 10.0;
    znlpjwt(p, 1, j, 1, col.data());
    col[i] = 0.0, col[i + 1] = 0.0;
  }
}
int jacfn(NlpProblem* p) {
  Timer t;
  ++p->nhcall;
  write_jac(p);
  return 0;
}
// The crossproduct J'J (packed lower triangle; its diagonal only in
// diagonal storage) and the gradient J'r; J stays in the Jacobian store.
int crpfn(NlpProblem* p) {
  Timer t;
  const int n = p->n;
  ++p->nhcall;
  write_jac(p);
  grad(n, p->x, p->grad);
  const bool dstore = p->utilmode == 2;
  std::fill(p->hess, p->hess + (dstore ? n : p->nn), 0.0);
  for (int i = 0; i < n / 2; ++i) {
    const double a = p->x[2 * i];
    const int j = 2 * i, k = j + 1;
    // Columns (-20 a, -1) and (10, 0) of the block.
    const double jj = 400.0 * a * a + 1.0, kj = -200.0 * a, kk = 100.0;
    if (dstore) {
      p->hess[j] = jj, p->hess[k] = kk;
      continue;
    }
    p->hess[static_cast<size_t>(j) * (j + 3) / 2] = jj;
    p->hess[static_cast<size_t>(k) * (k + 1) / 2 + j] = kj;
    p->hess[static_cast<size_t>(k) * (k + 3) / 2] = kk;
  }
  return 0;
}

struct Result {
  int code = 0, nf = 0, ng = 0, nh = 0;
  double f = 0, secs = 0, cbsecs = 0;
};

Result run_once(int tech, int n, int update) {
  Result res;
  Objective o;
  o.n = n;
  o.m = n;
  o.resid = [n](const double* x, double* r) { return resid(n, x, r); };
  o.gradient = [n](const double* x, double* g) { grad(n, x, g); };
  qor::host::StepReport report;
  qor::host::run_step(report, [&]() -> int {
    Harness h(o);
    NlpProblem* p = h.p();
    g_objfn = p->objfn, g_gradfn = p->gradfn;
    p->objfn = &timed_obj, p->gradfn = &timed_grad;
    p->tech = tech;
    p->update = update;
    if (tech == kNlpTrureg || tech == kNlpNewrap || tech == kNlpNrridg || tech == kNlpDbldog) p->hessfn = &hessfn;
    // The least-squares techniques with their callbacks and the settings
    // the option routine gives them by default.
    if (tech == kNlpGaunew || tech == kNlpLevmar || tech == kNlpHyquan) {
      p->inhess = qor_missing_value('.');
      p->restartit = 2147483647.0;
      if (tech == kNlpGaunew) p->jacfn = &jacfn, p->lis = 11;
      if (tech == kNlpLevmar) p->hessfn = &crpfn, p->hescal = 1, p->restartit = 60;
      if (tech == kNlpHyquan) p->hessfn = &crpfn, p->lis = 12, p->update = 1, p->version = 2;
      p->lsfn = znlplsel(p->lis);
    }
    p->maxiter = 10000, p->maxfunc = 100000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    if (tech == kNlpNmsimp) p->instep = 1.0, p->absxconv = 1e-8, p->fconv2 = 1e-6, p->absfconv = 0;
    std::vector<double> x0(n);
    for (int i = 0; i < n; ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
    h.set_x(x0);
    znlptins();
    g_cbtime = 0.0, g_ntimed = 0;
    const auto t0 = Clock::now();
    if (znlpdrv(p, 1, 0, 0, 0) == 0) res.code = znlpdrv(p, 2, 0, 0, 0);
    res.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    res.cbsecs = g_cbtime + g_leak * static_cast<double>(g_ntimed);
    res.f = 2.0 * p->f;  // the standard Rosenbrock value
    res.nf = p->nfcall, res.ng = p->ngcall, res.nh = p->nhcall;
    return 0;
  });
  return res;
}

// Five blocks of runs, each of at least a fifth of 0.2 s (ROSEN_BENCH_SECS
// sets the total, for profiling); the block with the least own time per
// run gives the result. On a shared machine a block that was preempted
// only reads slower, so the least block mean is the steadiest estimate
// (bench/nlp/rosen_bench.R takes R's times the same way).
Result run(int tech, int n, int update) {
  static const double budget = std::getenv("ROSEN_BENCH_SECS") != nullptr ? std::atof(std::getenv("ROSEN_BENCH_SECS")) : 0.2;
  Result first = run_once(tech, n, update);
  double best_own = kHuge;
  for (int b = 0; b < 5; ++b) {
    double secs = 0.0, cb = 0.0;
    int reps = 0;
    while (secs < budget / 5 && reps < 10000000) {
      const Result r = run_once(tech, n, update);
      secs += r.secs, cb += r.cbsecs, ++reps;
    }
    if ((secs - cb) / reps < best_own) best_own = (secs - cb) / reps, first.secs = secs / reps, first.cbsecs = cb / reps;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  qor::host::HostCore core;
  core.attach();
  g_leak = timer_leak();
  std::printf("clock reads outside the timed window, per timed call: %.1f ns (counted as callback time)\n",
              1e9 * g_leak);
  nlohmann::json R;
  {
    std::ifstream in(argc > 1 ? argv[1] : ROSEN_BENCH_R_JSON);
    if (in) in >> R;
  }
  struct T {
    const char* name;
    int tech, update;
    const char* peer;  // R's counterpart in rosen_bench_r.json
  };
  const T techs[] = {{"TRUREG", kNlpTrureg, 0, "nlminb_hess"},
                     {"NEWRAP", kNlpNewrap, 0, "nlminb_hess"},
                     {"NRRIDG", kNlpNrridg, 0, "nlminb_hess"},
                     {"GAUNEW", kNlpGaunew, 0, "nlminb"},
                     {"LEVMAR", kNlpLevmar, 0, "nlminb"},
                     {"DBLDOG", kNlpDbldog, 1, "nlminb"},
                     {"QUANEW", kNlpQuanew, 0, "optim_BFGS"},
                     {"QUANEW dual", kNlpQuanewDual, 1, "optim_BFGS"},
                     {"HYQUAN", kNlpHyquan, 0, "nlminb"},
                     {"CONGRA", kNlpCongra, 2, "optim_CG"},
                     {"NMSIMP", kNlpNmsimp, 0, "optim_Nelder-Mead"}};
  // R's own time per evaluation of a method at a dimension, or 0.
  auto r_own = [&R](const std::string& key, const std::string& name, int* nf, int* ng, int* nh, double* secs) {
    if (!R.contains(key) || !R[key].contains(name)) return 0.0;
    const auto& v = R[key][name];
    *nf = v["nf"], *ng = v["ng"], *nh = v.contains("nh") ? static_cast<int>(v["nh"]) : 0;
    *secs = v["secs"];
    const double cb = v["cbsecs"];
    return 1e6 * (*secs - cb) / std::max(1, *nf + *ng + *nh);
  };
  std::printf("%-12s %4s %6s %8s %7s %7s %6s %12s %14s  %s\n", "technique", "n", "code", "f", "nf", "ng", "nh",
              "ms/run", "own us/eval", "R's own over ours (R method)");
  // Optional filter for profiling: a technique name and a dimension.
  const std::string only = argc > 2 ? argv[2] : "";
  const int only_n = argc > 3 ? std::atoi(argv[3]) : 0;
  for (int n : {2, 10, 100}) {
    if (only_n != 0 && n != only_n) continue;
    for (const T& t : techs) {
      if (!only.empty() && only != t.name) continue;
      const Result r = run(t.tech, n, t.update);
      const int ev = r.nf + r.ng + r.nh;
      const double own = ev > 0 ? 1e6 * (r.secs - r.cbsecs) / ev : 0.0;
      int rnf = 0, rng = 0, rnh = 0;
      double rsecs = 0;
      const double rown = r_own(std::to_string(n), t.peer, &rnf, &rng, &rnh, &rsecs);
      std::printf("%-12s %4d %6d %8.1e %7d %7d %6d %12.4f %14.4f", t.name, n, r.code, r.f, r.nf, r.ng, r.nh,
                  1e3 * r.secs, own);
      if (rown > 0 && own > 0)
        std::printf("  %6.1f (%s)\n", rown / own, t.peer);
      else
        std::printf("  -- (%s)\n", t.peer);
    }
    const std::string key = std::to_string(n);
    if (R.contains(key))
      for (auto& [name, v] : R[key].items()) {
        int nf = 0, ng = 0, nh = 0;
        double secs = 0;
        const double own = r_own(key, name, &nf, &ng, &nh, &secs);
        // Beside it, R's own time with the callbacks' time taken from the
        // same calls made in an R loop (the other measure; see the R script).
        const double loop = v.contains("cbsecs_loop") ? 1e6 * (secs - static_cast<double>(v["cbsecs_loop"])) /
                                                            std::max(1, nf + ng + nh)
                                                      : 0.0;
        std::printf("R %-10s %4d %6d %8.1e %7d %7d %6d %12.4f %14.4f  (loop measure %.4f)\n", name.c_str(), n,
                    static_cast<int>(v["code"]), static_cast<double>(v["f"]), nf, ng, nh, 1e3 * secs, own, loop);
      }
  }
  return 0;
}
