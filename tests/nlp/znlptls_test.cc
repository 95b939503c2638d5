// The least-squares techniques on the 27 NIST StRD nonlinear regression
// problems from both certified starts, with analytic derivatives (the model
// compiler's symbolic first derivatives): Gauss-Newton through the residual
// Jacobian callback, Levenberg-Marquardt through the crossproduct callback.
// A run that reports convergence must reach the certified estimates (LRE
// at least 7) and standard errors (LRE at least 6); the runs that stop
// without reaching them must end with a failure code, and are listed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "kurv/krvmodel.h"
#include "nlp/nlpint.h"
#include "nlp/znlpt.h"
#include "tests/kurv/nist_problem.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/mgh.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;
using qor::kurv::KrvModel;
using qor::test::lre;
using qor::test::NistProblem;

class LsqNist : public qor::test::HostTest {};

// Residuals y - model and their Jacobian (m x n, row-major) at x.
struct Model {
  KrvModel km;
  const NistProblem* prob = nullptr;
  bool eval(const double* x, double* r, double* J) {
    const int n = prob->np, m = km.nobs();
    std::copy(x, x + n, km.parms());
    km.start_pass();
    std::vector<double> g(n);
    for (int i = 0; i < m; ++i) {
      double f = 0, y = 0;
      if (km.run(i, &f, &y, J != nullptr ? g.data() : nullptr) != 0 || !std::isfinite(f)) return false;
      r[i] = y - f;
      if (J != nullptr)
        for (int k = 0; k < n; ++k) J[static_cast<size_t>(i) * n + k] = -g[k];
    }
    return true;
  }
};

Model* model_of(NlpProblem* p) { return static_cast<Model*>(static_cast<Harness*>(p->user)->tag); }

// The Jacobian into the Jacobian store, column by column.
int jacfn(NlpProblem* p) {
  Model* md = model_of(p);
  const int m = p->nfun, n = p->n;
  std::vector<double> r(m), J(static_cast<size_t>(m) * n);
  if (!md->eval(p->x, r.data(), J.data())) return 1;
  for (int j = 0; j < n; ++j) znlpjwt(p, 1, j, n, J.data() + j);
  return 0;
}

// Gradient J'r and crossproduct J'J (packed lower triangle; its diagonal
// only in diagonal storage); J stays in the Jacobian store.
int crpfn(NlpProblem* p) {
  Model* md = model_of(p);
  const int m = p->nfun, n = p->n;
  ++p->nhcall;
  std::vector<double> r(m), J(static_cast<size_t>(m) * n);
  if (!md->eval(p->x, r.data(), J.data())) return 1;
  for (int j = 0; j < n; ++j) znlpjwt(p, 1, j, n, J.data() + j);
  for (int a = 0; a < n; ++a) {
    double g = 0;
    for (int i = 0; i < m; ++i) g += J[static_cast<size_t>(i) * n + a] * r[i];
    p->grad[a] = g;
    for (int b = 0; b <= a; ++b) {
      if (p->utilmode == 2 && b != a) continue;
      double s = 0;
      for (int i = 0; i < m; ++i) s += J[static_cast<size_t>(i) * n + a] * J[static_cast<size_t>(i) * n + b];
      p->hess[p->utilmode == 2 ? a : a * (a + 1) / 2 + b] = s;
    }
  }
  return 0;
}

// Standard errors sqrt(s2 diag((J'J)^-1)), s2 = RSS / (m - n), from the
// Jacobian at x, by a Gauss-Jordan inverse in long double.
std::vector<double> std_errors(Model& md, const std::vector<double>& x, double rss) {
  const int n = md.prob->np, m = md.km.nobs();
  std::vector<double> r(m), J(static_cast<size_t>(m) * n);
  if (!md.eval(x.data(), r.data(), J.data())) return {};
  std::vector<long double> A(static_cast<size_t>(n) * 2 * n, 0.0L);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      long double s = 0;
      for (int i = 0; i < m; ++i) s += static_cast<long double>(J[i * n + a]) * J[i * n + b];
      A[a * 2 * n + b] = s;
    }
    A[a * 2 * n + n + a] = 1.0L;
  }
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(A[i * 2 * n + c]) > std::fabs(A[piv * 2 * n + c])) piv = i;
    for (int k = 0; k < 2 * n; ++k) std::swap(A[c * 2 * n + k], A[piv * 2 * n + k]);
    const long double d = A[c * 2 * n + c];
    if (d == 0.0L) return {};
    for (int k = 0; k < 2 * n; ++k) A[c * 2 * n + k] /= d;
    for (int i = 0; i < n; ++i) {
      if (i == c) continue;
      const long double f = A[i * 2 * n + c];
      for (int k = 0; k < 2 * n; ++k) A[i * 2 * n + k] -= f * A[c * 2 * n + k];
    }
  }
  std::vector<double> se(n);
  const double s2 = rss / (m - n);
  for (int a = 0; a < n; ++a) se[a] = std::sqrt(s2 * static_cast<double>(A[a * 2 * n + n + a]));
  return se;
}

struct Outcome {
  int code = 99;
  double rss = 0;
  std::vector<double> x;
  int iters = 0, nf = 0;
};

Outcome run(int tech, Model& md, const std::vector<double>& start, bool diag = false) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = md.prob->np;
    o.m = md.km.nobs();
    o.resid = [&md](const double* x, double* res) { return md.eval(x, res, nullptr); };
    o.gradient = [&md, o](const double* x, double* g) {
      std::vector<double> res(o.m), J(static_cast<size_t>(o.m) * o.n);
      md.eval(x, res.data(), J.data());
      for (int a = 0; a < o.n; ++a) {
        g[a] = 0;
        for (int i = 0; i < o.m; ++i) g[a] += J[static_cast<size_t>(i) * o.n + a] * res[i];
      }
    };
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = &md;
    p->tech = tech;
    if (tech == kNlpGaunew) {
      p->jacfn = &jacfn, p->lis = 11;
    } else if (tech == kNlpHyquan) {
      p->hessfn = &crpfn, p->lis = 12, p->restartit = 2147483647.0;
      p->update = 1, p->version = 2, p->inhess = qor_missing_value('.');
    } else {
      p->hessfn = &crpfn, p->hescal = 1, p->restartit = 60;
      p->utilmode = diag ? 2 : 0;
    }
    p->maxiter = 1000, p->maxfunc = 10000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 0, p->gconv = 1e-15, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
    // HYQUAN at the default SINGULAR (its quasi-Newton matrix is never
    // tested against it; the Gauss-Newton matrix is).
    p->singular = tech == kNlpHyquan ? 1e-8 : 1e-12, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    p->lsfn = znlplsel(2);
    h.set_x(start);
    znlptins();
    if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.rss = 2.0 * p->f;
    out.x.assign(p->x, p->x + o.n);
    out.iters = static_cast<int>(p->iters);
    out.nf = p->nfcall;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

// Runs that converge but cannot meet the plain thresholds, and why.
struct Exception {
  int tech;
  const char* name;
  int start;  // 0 both
  enum Kind { Stationary, NoSe, Lre6, Claim } kind;
  const char* why;
  double rss = 0;  // Claim: the residual sum of squares where GCONV holds
};

const std::vector<Exception>& exceptions() {
  static const std::vector<Exception> list = {
      // exp(-b2 x) underflows once b2 is large: the objective is flat in b2
      // and minimal in b1 there, a stationary point (f = 4885.75) that the
      // first trust-region steps reach from (1, 1).
      {kNlpLevmar, "BoxBOD", 1, Exception::Stationary, "plateau of exp(-b2 x)"},
      // The certified residual sum of squares (1.4e-25) is at the rounding
      // level of the residuals; the standard errors scale with its root.
      {kNlpLevmar, "Lanczos1", 0, Exception::NoSe, "RSS at rounding level"},
      {kNlpGaunew, "Lanczos1", 0, Exception::NoSe, "RSS at rounding level"},
      // The last decrease needed (about 1e-15 of f) is below the rounding of
      // f, so the final step cannot be verified; started at the certified
      // values the techniques stay there to LRE 11.
      {kNlpLevmar, "ENSO", 0, Exception::Lre6, "last decrease below rounding of f"},
      {kNlpGaunew, "ENSO", 0, Exception::Lre6, "last decrease below rounding of f"},
      {kNlpGaunew, "Nelson", 2, Exception::Lre6, "last decrease below rounding of f"},
      {kNlpHyquan, "Lanczos1", 0, Exception::NoSe, "RSS at rounding level"},
      {kNlpHyquan, "ENSO", 0, Exception::Lre6, "last decrease below rounding of f"},
      {kNlpHyquan, "Nelson", 1, Exception::Lre6, "last decrease below rounding of f"},
      // Known claims of GCONV (g'B^-1 g <= 1e-15 f with B the quasi-Newton
      // matrix, which leads while the Gauss-Newton matrix's pivots fall
      // below SINGULAR) away from the certified minimum. From (1, 1) the
      // first step lands on the plateau b2 = 20.7, where exp(-b2 x) < 1e-9:
      // RSS 9771.5 (certified 1168.0), g = (-1.2e-6, 1.1e-5), B's pivots
      // 7.2 and 82.7 (B keeps the curvature it learned before the plateau),
      // g'B^-1 g / f = 2.4e-16.
      {kNlpHyquan, "BoxBOD", 1, Exception::Claim, "plateau of exp(-b2 x)", 9771.49998},
      // The parameters run off along a ray (|b| to 7e10) on which the
      // denominator's 1 becomes negligible and f falls toward the limit
      // model's minimum: RSS 35.49 (start 1) and 36.55 (start 2), certified
      // 1.5324; B's pivots from 1e11 down to 2e-13 (A refused), g'B^-1 g / f
      // = 3.5e-18 and 1.2e-17; the driver warns that the gradient is large.
      {kNlpHyquan, "Hahn1", 1, Exception::Claim, "runs off to a limit model", 35.4898831},
      {kNlpHyquan, "Hahn1", 2, Exception::Claim, "runs off to a limit model", 36.5515628},
  };
  return list;
}

const Exception* exception_for(int tech, const std::string& name, int start) {
  for (const auto& e : exceptions())
    if (e.tech == tech && name == e.name && (e.start == 0 || e.start == start)) return &e;
  return nullptr;
}

// Runs that end with a failure code, each named. At: the run stands at the
// certified estimates (LRE at least 7) but GCONV=1e-15 cannot hold there and
// the last line search finds no decrease above the rounding of f, so it ends
// as a step failure. AtRss: the same at the certified residual sum of
// squares (LRE at least 10) with estimates of a flat sum of exponentials to
// about 6 digits. Away: the run ends elsewhere, for the reason given.
struct Stop {
  int tech;
  const char* name;
  int start;
  enum Kind { At, AtRss, Away } kind;
  const char* why;
};

const std::vector<Stop>& stops() {
  static const char* kAt = "no decrease above the rounding of f at the certified values";
  static const std::vector<Stop> list = {
      {kNlpGaunew, "Bennett5", 1, Stop::At, kAt},
      {kNlpGaunew, "Lanczos1", 1, Stop::At, kAt},
      {kNlpGaunew, "Lanczos1", 2, Stop::At, kAt},
      {kNlpGaunew, "Misra1c", 2, Stop::At, kAt},
      {kNlpGaunew, "Roszman1", 1, Stop::At, kAt},
      {kNlpGaunew, "Thurber", 1, Stop::At, kAt},
      {kNlpGaunew, "Thurber", 2, Stop::At, kAt},
      {kNlpGaunew, "Lanczos3", 1, Stop::AtRss, kAt},
      {kNlpGaunew, "Hahn1", 1, Stop::Away, "RSS 26.4 (certified 1.53): the Gauss-Newton model predicts no decrease"},
      {kNlpGaunew, "MGH09", 1, Stop::Away, "b2 runs off to about 1.9e4, where the model is flat in b2"},
      {kNlpGaunew, "MGH10", 1, Stop::Away, "exp(b2/(x+b3)) with b2 about 3.4e4, b1 about 2e-9: no decrease found"},
      {kNlpGaunew, "MGH17", 1, Stop::Away, "b5 runs off to about 830, where exp(-b5 x) vanishes (flat in b5, b4)"},
      {kNlpGaunew, "Rat43", 1, Stop::Away, "b3 runs off to about 4.8e4: exp(b2 - b3 x) saturates (flat)"},
      {kNlpHyquan, "Lanczos1", 2, Stop::At, kAt},
      {kNlpHyquan, "Lanczos2", 1, Stop::At, kAt},
      {kNlpHyquan, "Lanczos2", 2, Stop::At, kAt},
      {kNlpHyquan, "Lanczos3", 1, Stop::At, kAt},
      {kNlpHyquan, "Lanczos3", 2, Stop::At, kAt},
      {kNlpHyquan, "MGH10", 2, Stop::At, kAt},
      {kNlpHyquan, "MGH17", 2, Stop::At, kAt},
      {kNlpHyquan, "Misra1a", 2, Stop::At, kAt},
      {kNlpHyquan, "Misra1c", 1, Stop::At, kAt},
      {kNlpHyquan, "Misra1d", 2, Stop::At, kAt},
      {kNlpHyquan, "Roszman1", 2, Stop::At, kAt},
      {kNlpHyquan, "Lanczos1", 1, Stop::Away, "two exponentials merge (b4 = b6): RSS 4.3e-6, certified 1.4e-25"},
  };
  return list;
}

const Stop* stop_for(int tech, const std::string& name, int start) {
  for (const auto& e : stops())
    if (e.tech == tech && name == e.name && e.start == start) return &e;
  return nullptr;
}

// Largest |g_j| max(|x_j|, 1) / max(f, 1) at x from the analytic Jacobian.
double rel_gradient(Model& md, const std::vector<double>& x) {
  const int n = md.prob->np, m = md.km.nobs();
  std::vector<double> r(m), J(static_cast<size_t>(m) * n);
  if (!md.eval(x.data(), r.data(), J.data())) return 1e300;
  double f = 0, big = 0;
  for (int i = 0; i < m; ++i) f += 0.5 * r[i] * r[i];
  for (int j = 0; j < n; ++j) {
    double g = 0;
    for (int i = 0; i < m; ++i) g += J[static_cast<size_t>(i) * n + j] * r[i];
    big = std::max(big, std::fabs(g) * std::max(std::fabs(x[j]), 1.0));
  }
  return big / std::max(f, 1.0);
}

// The sums of exponential or Gaussian terms are the same fit with their
// terms in any order (and a Gaussian width of either sign): the orders of
// the certified parameters to compare with (identity for the others).
std::vector<std::vector<int>> term_orders(const std::string& name, int np) {
  std::vector<int> id(np);
  for (int k = 0; k < np; ++k) id[k] = k;
  std::vector<std::vector<int>> out{id};
  if (name.rfind("Lanczos", 0) == 0) {
    int t[3] = {0, 1, 2};
    while (std::next_permutation(t, t + 3)) {
      std::vector<int> o(6);
      for (int j = 0; j < 3; ++j) o[2 * j] = 2 * t[j], o[2 * j + 1] = 2 * t[j] + 1;
      out.push_back(o);
    }
  } else if (name.rfind("Gauss", 0) == 0) {
    out.push_back({0, 1, 5, 6, 7, 2, 3, 4});
  }
  return out;
}

// Every problem from both starts. A run that reports convergence must reach
// the certified values, or be a listed exception that meets its own check;
// the runs that end with a failure code are printed (none of them claims a
// minimum), and at least min_converged runs must converge.
void run_all(int tech, const char* name, int min_converged) {
  const auto problems = qor::test::nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  std::string stopped;
  int reached = 0;
  for (const auto& prob : problems) {
    for (int st = 1; st <= 2; ++st) {
      SCOPED_TRACE(prob.name + " start " + std::to_string(st));
      Model md;
      md.prob = &prob;
      std::vector<std::string> names;
      for (int k = 1; k <= prob.np; ++k) names.push_back("b" + std::to_string(k));
      ASSERT_EQ(md.km.compile("MODEL.y = " + prob.model + ";", names, "y", prob.data, true), 0) << md.km.error();
      const Outcome o = run(tech, md, st == 1 ? prob.start1 : prob.start2);
      ASSERT_EQ(o.x.size(), static_cast<size_t>(prob.np));
      double le = 0, ls = 0;
      const std::vector<double> se = std_errors(md, o.x, o.rss);
      for (const auto& order : term_orders(prob.name, prob.np)) {
        double a = 15, b = 15;
        for (int k = 0; k < prob.np; ++k) {
          const int c = order[k];
          const bool width = prob.name.rfind("Gauss", 0) == 0 && (c == 4 || c == 7);
          a = std::min(a, lre(width ? std::fabs(o.x[k]) : o.x[k], prob.cert[c]));
          b = std::min(b, se.empty() ? 0.0 : lre(se[k], prob.cert_sd[c]));
        }
        if (a > le) le = a, ls = b;
      }
      const double lr = lre(o.rss, prob.cert_rss);
      std::printf("%s %-9s %d code %4d, %4d iterations, %5d f calls, LRE estimates %5.2f, SE %5.2f, RSS %5.2f\n",
                  name, prob.name.c_str(), st, o.code, o.iters, o.nf, le, ls, lr);
      if (o.code < 1 || o.code > 9) {
        EXPECT_LT(o.code, 0);
        stopped += " " + prob.name + "/" + std::to_string(st);
        std::printf("  stopped at");
        for (double v : o.x) std::printf(" %.4g", v);
        std::printf("\n");
        const Stop* sp = stop_for(tech, prob.name, st);
        EXPECT_NE(sp, nullptr) << "a stop not named";
        // A failed run still returns a point it evaluated.
        for (double v : o.x) EXPECT_TRUE(std::isfinite(v));
        if (sp != nullptr && sp->kind == Stop::At) {
          EXPECT_GE(le, 7.0) << sp->why;
        } else if (sp != nullptr && sp->kind == Stop::AtRss) {
          EXPECT_GE(lr, 10.0) << sp->why;
          EXPECT_GE(le, 6.0) << sp->why;
        }
        continue;
      }
      ++reached;
      const Exception* ex = exception_for(tech, prob.name, st);
      if (ex == nullptr) {
        EXPECT_GE(le, 7.0);
        EXPECT_GE(ls, 6.0);
      } else if (ex->kind == Exception::Stationary) {
        EXPECT_LT(rel_gradient(md, o.x), 1e-8) << ex->why;
      } else if (ex->kind == Exception::Claim) {
        EXPECT_EQ(o.code, 6) << ex->why;
        EXPECT_NEAR(o.rss, ex->rss, 1e-3 * ex->rss) << ex->why;
        EXPECT_GT(o.rss, 2.0 * prob.cert_rss) << ex->why;
      } else if (ex->kind == Exception::NoSe) {
        EXPECT_GE(le, 7.0) << ex->why;
      } else {
        EXPECT_GE(le, 6.4) << ex->why;
        EXPECT_GE(ls, 6.0) << ex->why;
      }
    }
  }
  std::printf("%s: %d of 54 runs converged; stopped:%s\n", name, reached, stopped.c_str());
  EXPECT_GE(reached, min_converged);
}

// ---- More-Garbow-Hillstrom problems ------------------------------------------

const nlp_test::Mgh* mgh_of(NlpProblem* p) {
  return static_cast<const nlp_test::Mgh*>(static_cast<Harness*>(p->user)->tag);
}

int mgh_jac(NlpProblem* p) {
  ++static_cast<Harness*>(p->user)->njac;
  ++p->nhcall;
  const auto v = nlp_test::mgh_values(*mgh_of(p), p->x);
  for (int j = 0; j < p->n; ++j) znlpjwt(p, 1, j, p->n, v.J.data() + j);
  return 0;
}

// Gradient and crossproduct J'J; in diagonal storage its diagonal only.
// Unless told otherwise it leaves J in the Jacobian store, as the
// difference crossproduct routines do.
bool crp_keeps_jac = true;

int mgh_crp(NlpProblem* p) {
  ++static_cast<Harness*>(p->user)->njac;
  ++p->nhcall;
  const auto& m = *mgh_of(p);
  const auto v = nlp_test::mgh_values(m, p->x);
  if (crp_keeps_jac)
    for (int j = 0; j < p->n; ++j) znlpjwt(p, 1, j, p->n, v.J.data() + j);
  for (int a = 0; a < m.n; ++a) {
    p->grad[a] = v.g[a];
    if (p->utilmode == 2) {
      double s = 0;
      for (int i = 0; i < m.m; ++i) s += v.J[i * m.n + a] * v.J[i * m.n + a];
      p->hess[a] = s;
      continue;
    }
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int i = 0; i < m.m; ++i) s += v.J[i * m.n + a] * v.J[i * m.n + b];
      p->hess[a * (a + 1) / 2 + b] = s;
    }
  }
  return 0;
}

struct MghRun {
  int code = 99;
  double f = 0;
  std::vector<double> x;
  int iters = 0, nf = 0;
  int nobj = 0, ngrad = 0, njac = 0;  // all residual, gradient and Jacobian calls of the run
  int nh = 0;                          // the technique's own count of Jacobian calls
};

// diag: the crossproduct in diagonal storage; nojac: no Jacobian callback
// (Gauss-Newton then differences the residuals); stale: the Jacobian store
// holds J at the start point before the technique runs.
MghRun run_mgh(int tech, const nlp_test::Mgh& m, bool diag = false, bool nojac = false, bool stale = false) {
  MghRun out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = m.n, o.m = m.m;
    o.resid = [m](const double* x, double* res) {
      for (int i = 0; i < m.m; ++i) res[i] = m.r(i, x);
      return true;
    };
    o.gradient = [m](const double* x, double* g) {
      const auto v = nlp_test::mgh_values(m, x);
      for (int a = 0; a < m.n; ++a) g[a] = v.g[a];
    };
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = const_cast<nlp_test::Mgh*>(&m);
    p->tech = tech;
    p->jacfn = nojac || tech == kNlpHyquan ? nullptr : &mgh_jac, p->hessfn = &mgh_crp;
    p->lis = tech == kNlpGaunew ? 11 : (tech == kNlpHyquan ? 12 : 2);
    p->update = 1, p->version = 2, p->inhess = qor_missing_value('.');
    p->hescal = tech == kNlpLevmar ? 1 : 0, p->restartit = tech == kNlpLevmar ? 60 : 2147483647.0;
    p->maxiter = 500, p->maxfunc = 5000, p->maxtime = 1.7976931348623157e308;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
    p->singular = 1e-8, p->lceps = 1e-8;
    p->termfn = &znlptrm;
    p->lsfn = znlplsel(2);
    h.set_x(m.x0);
    znlptins();
    p->utilmode = diag ? 2 : 0;
    if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
    if (stale) {
      const auto v = nlp_test::mgh_values(m, p->x);
      for (int j = 0; j < m.n; ++j) znlpjwt(p, 1, j, m.n, v.J.data() + j);
    }
    out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.x.assign(p->x, p->x + m.n);
    out.iters = static_cast<int>(p->iters);
    out.nf = p->nfcall;
    out.nobj = h.nobj, out.ngrad = h.nder, out.njac = h.njac, out.nh = p->nhcall;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

// Published minima (f = half the sum of squares); Box3D's point is checked
// by f (it has the line of minima x1 = x2, x3 = 0 besides (1, 10, 1)).
// The Powell singular function has a singular Jacobian at its minimizer:
// the gradient criterion stops with x near 1e-2 there.
struct MghMin {
  double f, ftol, xtol;
  std::vector<double> x;
};

MghMin mgh_min(const std::string& name) {
  if (name == "Rosenbrock") return {0, 1e-10, 1e-4, {1, 1}};
  if (name == "PowellSingular") return {0, 1e-7, 1e-2, {0, 0, 0, 0}};
  if (name == "Wood") return {0, 1e-10, 1e-4, {1, 1, 1, 1}};
  if (name == "HelicalValley") return {0, 1e-10, 1e-4, {1, 0, 0}};
  if (name == "BrownBadlyScaled") return {0, 1e-10, 1e-4, {1e6, 2e-6}};
  if (name == "Beale") return {0, 1e-10, 1e-4, {3, 0.5}};
  // Published to six digits: half a unit of the last digit, halved.
  if (name == "Gaussian") return {0.5 * 1.12793e-8, 2.5e-14, 1e-4, {}};
  return {0, 1e-10, 1e-4, {}};
}

// A least-squares technique, with the crossproduct in diagonal storage or
// not, and its key in tests/nlp/data/mgh_tech_counts.csv.
struct LsqCase {
  int tech;
  bool diag;
  const char* key;
};

void PrintTo(const LsqCase& c, std::ostream* os) { *os << c.key; }

class LsqMgh : public qor::test::HostTest, public ::testing::WithParamInterface<LsqCase> {};

// The R peers' counts on the same problems and starts (the fixture of
// tests/reference/nlp_lsq_mgh.R): function and gradient calls of nlminb and
// of nls(algorithm = "port"); -1 where nls stopped without converging.
struct PeerCounts {
  int nlminb_f = 0, nlminb_g = 0, nls_f = -1, nls_g = -1;
};

std::map<std::string, PeerCounts> peer_counts() {
  std::map<std::string, PeerCounts> out;
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/nlp_lsq_mgh_r.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name, nf, ng, fx, conv;
    PeerCounts c;
    s >> name >> c.nlminb_f >> c.nlminb_g >> fx >> nf >> ng >> fx >> conv;
    if (conv == "1") c.nls_f = std::stoi(nf), c.nls_g = std::stoi(ng);
    out[name] = c;
  }
  return out;
}

// Rows "technique,problem" -> iter, residual calls, gradient calls,
// Jacobian or crossproduct calls.
std::map<std::string, std::vector<int>> recorded_counts() {
  std::map<std::string, std::vector<int>> out;
  std::ifstream in(QOR_SOURCE_DIR "/tests/nlp/data/mgh_tech_counts.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string a, b, cell;
    std::getline(ss, a, ',');
    std::getline(ss, b, ',');
    std::vector<int> v;
    while (std::getline(ss, cell, ',')) v.push_back(std::stoi(cell));
    out[a + "," + b] = v;
  }
  return out;
}

// Each technique reaches the published minimum (or ends with a failure
// code) with the counts of the regression table. The full-model techniques
// cost at most twice nlminb's calls: residual evaluations against its
// function calls, and derivative calls (the Jacobian or crossproduct, which
// brings the gradient J'r, and separate gradient calls, such as those of
// HYQUAN's line search at its trial points) against its gradient calls.
// The counts beside nls's PORT least-squares solver are printed, not
// asserted; the diagonal model of LEVMAR (a scaled steepest-descent trust
// region) is held to its table only.
TEST_P(LsqMgh, ReachesThePublishedMinimaOrSaysItStopped) {
  const LsqCase& c = GetParam();
  const auto rc = peer_counts();
  const auto table = recorded_counts();
  ASSERT_EQ(rc.size(), 8u);
  for (const auto& m : nlp_test::mgh_problems()) {
    SCOPED_TRACE(m.name);
    const MghRun o = run_mgh(c.tech, m, c.diag);
    const PeerCounts& pc = rc.at(m.name);
    const int nder = o.ngrad + o.njac;
    std::printf("%-8s %-17s code %4d iter %4d f calls %4d der calls %4d | nlminb %4d %4d ratio %5.2f %5.2f"
                " | nls %4d %4d ratio %5.2f %5.2f | f %.6g\n",
                c.key, m.name.c_str(), o.code, o.iters, o.nobj, nder, pc.nlminb_f, pc.nlminb_g,
                static_cast<double>(o.nobj) / pc.nlminb_f, static_cast<double>(nder) / pc.nlminb_g, pc.nls_f,
                pc.nls_g, pc.nls_f > 0 ? static_cast<double>(o.nobj) / pc.nls_f : 0.0,
                pc.nls_g > 0 ? static_cast<double>(nder) / pc.nls_g : 0.0, o.f);
    const std::string key = std::string(c.key) + "," + m.name;
    const std::string row = key + "," + std::to_string(o.iters) + "," + std::to_string(o.nobj) + "," +
                            std::to_string(o.ngrad) + "," + std::to_string(o.njac);
    const auto it = table.find(key);
    // The technique's own count of Jacobian (crossproduct) calls, cleared
    // at its start, holds them all (the driver's start pass takes the
    // gradient only).
    EXPECT_EQ(o.nh, o.njac);
    if (it == table.end()) ADD_FAILURE() << "no row; row now " << row;
    else EXPECT_EQ(it->second, (std::vector<int>{o.iters, o.nobj, o.ngrad, o.njac})) << "row now " << row;
    if (!c.diag) {
      EXPECT_LE(o.nobj, 2 * pc.nlminb_f);
      EXPECT_LE(nder, 2 * pc.nlminb_g);
    }
    if (o.code < 1 || o.code > 9) {
      EXPECT_LT(o.code, 0);
      continue;
    }
    const MghMin want = mgh_min(m.name);
    // The diagonal model (steepest descent in the scaled parameters)
    // converges linearly and stops early on two problems: on Gaussian by
    // ABSGCONV (1e-5 here) at f 5.65e-9 against 5.64e-9 at the minimum; on
    // Box3D by GCONV at (0.614, 532, 1.32), where x2 has run off until
    // exp(-t x2) vanishes and the fit of x1 and x3 alone is stationary.
    // HYQUAN on Box3D: once the Gauss-Newton matrix's pivot for x2 falls
    // below SINGULAR (absolute) the quasi-Newton matrix leads, and its
    // steps carry x2 to about 2450, the same plateau: ABSGCONV holds there
    // (|g| 2.4e-4 before the last step, about 1e-109 in x2), f 0.0377944.
    if (c.tech == kNlpHyquan && !c.diag && m.name == "Box3D") {
      EXPECT_EQ(o.code, 3);
      EXPECT_NEAR(o.f, 0.0377944, 1e-6);
      EXPECT_GT(o.x[1], 500.0);
      continue;
    }
    if (c.diag && (m.name == "Gaussian" || m.name == "Box3D")) {
      std::printf("  stopped at");
      for (double v : o.x) std::printf(" %.6g", v);
      std::printf("\n");
      EXPECT_EQ(o.code, m.name == "Gaussian" ? 3 : 6);
      continue;
    }
    EXPECT_NEAR(o.f, want.f, std::max(1e-6 * want.f, want.ftol));
    for (size_t i = 0; i < want.x.size(); ++i)
      EXPECT_NEAR(o.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << "x" << i;
  }
}

// Gauss-Newton without a Jacobian callback: forward-difference Jacobians,
// and the second-derivative term from central differences of the residuals
// (2n(n+1) evaluations; Wood takes it on eight rejected steps).
TEST_F(LsqNist, GaussNewtonWithDifferenceJacobiansReachesTheMghMinima) {
  for (const auto& m : nlp_test::mgh_problems()) {
    SCOPED_TRACE(m.name);
    const MghRun o = run_mgh(kNlpGaunew, m, false, true);
    std::printf("GAUNEW/FD %-17s code %4d iter %4d f calls %5d f %.6g\n", m.name.c_str(), o.code, o.iters, o.nobj,
                o.f);
    EXPECT_EQ(o.njac, 0);
    EXPECT_GE(o.code, 1);
    EXPECT_LE(o.code, 9);
    const MghMin want = mgh_min(m.name);
    EXPECT_NEAR(o.f, want.f, std::max(1e-6 * want.f, want.ftol));
    for (size_t i = 0; i < want.x.size(); ++i)
      EXPECT_NEAR(o.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << "x" << i;
  }
}

// The Jacobian store holds small Jacobians in memory and moves to a utility
// file past kJacMemory bytes, in the middle of a column: every layout reads
// back what was written, over a store that stayed in memory, one that moved
// and one rewritten smaller after it moved (by rows and by columns).
TEST_F(LsqNist, TheJacobianStoreReadsBackWhatWasWrittenAcrossItsMemoryLimit) {
  const int n = 3;
  const int big = static_cast<int>(nlp::kJacMemory / 8 / 2);  // the third column crosses the limit
  for (const int m : {7, big, 5}) {
    SCOPED_TRACE(m);
    Objective o;
    o.n = n, o.m = std::max(m, big);
    Harness h(o);
    NlpProblem* p = h.p();
    qor::host::StepReport report;
    const auto r = qor::host::run_step(report, [&]() -> int {
      for (const int mm : {m, 5}) {
        p->nfun = mm;
        std::vector<double> J(static_cast<size_t>(mm) * n);
        for (size_t k = 0; k < J.size(); ++k) J[k] = (k % 5 == 0) ? 0.0 : 0.5 + static_cast<double>(k);
        const double v[n] = {1.0, -2.0, 0.25};
        for (int layout : {0, 1, 2}) {
          SCOPED_TRACE(layout);
          if (layout == 2)
            for (int i = 0; i < mm; ++i) znlpjwt(p, 2, i, 1, J.data() + static_cast<size_t>(i) * n);
          else
            for (int j = 0; j < n; ++j) znlpjwt(p, layout, j, n, J.data() + j);
          std::vector<double> back(J.size(), -1.0), jv(static_cast<size_t>(mm));
          znlpjrd(p, back.data());
          EXPECT_EQ(back, J);
          nlp::jac_columns(p, back.data());
          for (size_t k = 0; k < J.size(); ++k)
            if (back[(k % n) * static_cast<size_t>(mm) + k / n] != J[k]) {
              ADD_FAILURE() << "column read differs at " << k;
              break;
            }
          znlpjve(p, v, jv.data());
          for (int i = 0; i < mm; i += std::max(1, mm / 50)) {
            const double* row = J.data() + static_cast<size_t>(i) * n;
            EXPECT_EQ(jv[static_cast<size_t>(i)], row[0] * v[0] + row[1] * v[1] + row[2] * v[2]) << i;
          }
        }
      }
      return 0;
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(report.error_logged);
  }
}

// HYQUAN whose crossproduct callback keeps J to itself: its own search has
// no J d for the residual model, so the installed line search takes the
// steps, and a Jacobian left in the store by an earlier call (here one at
// the start point) is not read in its place: the run is the same with and
// without it.
TEST_F(LsqNist, HybridQuasiNewtonWithoutTheJacobianInTheStoreTakesTheInstalledSearch) {
  crp_keeps_jac = false;
  for (const auto& m : nlp_test::mgh_problems()) {
    SCOPED_TRACE(m.name);
    const MghRun o = run_mgh(kNlpHyquan, m, false, false, true);
    const MghRun clean = run_mgh(kNlpHyquan, m);
    std::printf("HYQUAN/no store %-17s code %4d iter %4d f calls %4d der calls %4d f %.6g\n", m.name.c_str(), o.code,
                o.iters, o.nobj, o.ngrad + o.njac, o.f);
    EXPECT_EQ((std::vector<int>{clean.iters, clean.nobj, clean.ngrad, clean.njac}),
              (std::vector<int>{o.iters, o.nobj, o.ngrad, o.njac}));
    EXPECT_EQ(clean.x, o.x);
    EXPECT_GE(o.code, 1);
    EXPECT_LE(o.code, 9);
    const MghMin want = mgh_min(m.name);
    EXPECT_NEAR(o.f, want.f, std::max(1e-6 * want.f, want.ftol));
    for (size_t i = 0; i < want.x.size(); ++i)
      EXPECT_NEAR(o.x[i], want.x[i], want.xtol * std::max(1.0, std::fabs(want.x[i]))) << "x" << i;
  }
  crp_keeps_jac = true;
}

INSTANTIATE_TEST_SUITE_P(Techniques, LsqMgh,
                         ::testing::Values(LsqCase{kNlpGaunew, false, "GAUNEW"}, LsqCase{kNlpLevmar, false, "LEVMAR"},
                                           LsqCase{kNlpLevmar, true, "LEVMAR/D"},
                                           LsqCase{kNlpHyquan, false, "HYQUAN"}),
                         [](const auto& info) {
                           std::string k = info.param.key;
                           return k == "LEVMAR/D" ? std::string("LevmarDiagonal") : k;
                         });

TEST_F(LsqNist, GaussNewtonReachesTheCertifiedValuesOrSaysItStopped) { run_all(kNlpGaunew, "GAUNEW", 41); }

TEST_F(LsqNist, LevenbergMarquardtReachesTheCertifiedValuesOrSaysItStopped) { run_all(kNlpLevmar, "LEVMAR", 54); }

TEST_F(LsqNist, HybridQuasiNewtonReachesTheCertifiedValuesOrSaysItStopped) { run_all(kNlpHyquan, "HYQUAN", 42); }

// ---- Larger problems ----------------------------------------------------------

// A zero-residual problem in n variables: residuals and their Jacobian
// (m x n by rows) at x, and the minimizer.
struct BigLsq {
  const char* name;
  int n, m;
  std::function<void(const double* x, double* r, double* J)> eval;
  std::vector<double> x0, xmin;
};

BigLsq* big_of(NlpProblem* p) { return static_cast<BigLsq*>(static_cast<Harness*>(p->user)->tag); }

int big_jac(NlpProblem* p) {
  BigLsq& b = *big_of(p);
  ++p->nhcall;
  std::vector<double> r(b.m), J(static_cast<size_t>(b.m) * b.n);
  b.eval(p->x, r.data(), J.data());
  for (int j = 0; j < b.n; ++j) znlpjwt(p, 1, j, b.n, J.data() + j);
  return 0;
}

int big_crp(NlpProblem* p) {
  BigLsq& b = *big_of(p);
  big_jac(p);
  std::vector<double> r(b.m), J(static_cast<size_t>(b.m) * b.n);
  b.eval(p->x, r.data(), J.data());
  for (int a = 0; a < b.n; ++a) {
    double g = 0;
    for (int i = 0; i < b.m; ++i) g += J[static_cast<size_t>(i) * b.n + a] * r[i];
    p->grad[a] = g;
    for (int c = 0; c <= a; ++c) {
      double s = 0;
      for (int i = 0; i < b.m; ++i) s += J[static_cast<size_t>(i) * b.n + a] * J[static_cast<size_t>(i) * b.n + c];
      p->hess[static_cast<size_t>(a) * (a + 1) / 2 + c] = s;
    }
  }
  return 0;
}

// The extended Rosenbrock function in 24 variables (a block-diagonal
// Jacobian, whose reflections, reduction and factors stay sparse) and a
// dense fit in 20 (30 residuals t_i + t_i^2 / 10 - (c_i + c_i^2 / 10) of
// t = A x, c = A (1, ..., 1), zero at x = (1, ..., 1)): the sizes at which the techniques
// take their paths for large matrices (sparse reflections, the reduction's
// zero skips, the update of the quasi-Newton factor by rotations) reach
// the minimizers from the standard starts.
TEST_F(LsqNist, LargerProblemsReachTheirMinimizers) {
  std::vector<BigLsq> probs;
  {
    BigLsq b{"ExtendedRosenbrock", 24, 24, nullptr, {}, {}};
    for (int i = 0; i < 24; ++i) b.x0.push_back(i % 2 == 0 ? -1.2 : 1.0), b.xmin.push_back(1.0);
    b.eval = [](const double* x, double* r, double* J) {
      std::fill(J, J + 24 * 24, 0.0);
      for (int i = 0; i < 12; ++i) {
        const int a = 2 * i, c = a + 1;
        r[a] = 10.0 * (x[c] - x[a] * x[a]), r[c] = 1.0 - x[a];
        J[a * 24 + a] = -20.0 * x[a], J[a * 24 + c] = 10.0, J[c * 24 + a] = -1.0;
      }
    };
    probs.push_back(b);
  }
  {
    BigLsq b{"DenseQuadraticFit", 20, 30, nullptr, std::vector<double>(20, 0.0), std::vector<double>(20, 1.0)};
    // A: 2 on the diagonal plus sin(0.7 (i+1)(j+1)) (full column rank).
    auto a = [](int i, int j) { return (i == j ? 2.0 : 0.0) + std::sin(0.7 * (i + 1) * (j + 1)); };
    b.eval = [a](const double* x, double* r, double* J) {
      for (int i = 0; i < 30; ++i) {
        double t = 0, c = 0;
        for (int j = 0; j < 20; ++j) t += a(i, j) * x[j], c += a(i, j);
        r[i] = t + 0.1 * t * t - (c + 0.1 * c * c);
        for (int j = 0; j < 20; ++j) J[i * 20 + j] = (1.0 + 0.2 * t) * a(i, j);
      }
    };
    probs.push_back(b);
  }
  for (int tech : {kNlpGaunew, kNlpLevmar, kNlpHyquan})
    for (BigLsq& b : probs) {
      SCOPED_TRACE(std::string(b.name) + " " + std::to_string(tech));
      int code = 99;
      std::vector<double> x;
      double f = 1;
      qor::host::StepReport report;
      auto r = qor::host::run_step(report, [&]() -> int {
        Objective o;
        o.n = b.n, o.m = b.m;
        o.resid = [&b](const double* xx, double* res) {
          std::vector<double> J(static_cast<size_t>(b.m) * b.n);
          b.eval(xx, res, J.data());
          return true;
        };
        o.gradient = [&b](const double* xx, double* g) {
          std::vector<double> res(b.m), J(static_cast<size_t>(b.m) * b.n);
          b.eval(xx, res.data(), J.data());
          for (int a = 0; a < b.n; ++a) {
            g[a] = 0;
            for (int i = 0; i < b.m; ++i) g[a] += J[static_cast<size_t>(i) * b.n + a] * res[i];
          }
        };
        Harness h(o);
        NlpProblem* p = h.p();
        h.tag = &b;
        p->tech = tech;
        p->hessfn = &big_crp;
        if (tech == kNlpGaunew) {
          p->jacfn = &big_jac, p->lis = 11;
        } else if (tech == kNlpLevmar) {
          p->hescal = 1, p->restartit = 60;
        } else {
          p->lis = 12, p->restartit = 2147483647.0;
          p->update = 1, p->version = 2, p->inhess = qor_missing_value('.');
        }
        p->lsfn = znlplsel(2);
        p->maxiter = 500, p->maxfunc = 5000, p->maxtime = 1.7976931348623157e308;
        p->absgconv = 1e-9, p->gconv = 1e-12, p->fconv = 2.220446049250313e-16;
        p->absconv = -1.3407807929943e154;
        p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
        p->singular = 1e-8, p->lceps = 1e-8;
        p->termfn = &znlptrm;
        h.set_x(b.x0);
        znlptins();
        if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
        code = znlpdrv(p, 2, 0, 0, 0);
        f = p->f;
        x.assign(p->x, p->x + b.n);
        return 0;
      });
      EXPECT_FALSE(r.exited);
      EXPECT_GE(code, 1);
      EXPECT_LE(code, 9);
      EXPECT_LT(f, 1e-12);
      ASSERT_EQ(x.size(), b.xmin.size());
      for (int j = 0; j < b.n; ++j) EXPECT_NEAR(x[j], b.xmin[j], 1e-5) << "x" << j;
    }
}

// ---- Levenberg-Marquardt under bounds and a linear constraint ---------------

int row_sum(void*, int, double* out) {
  out[0] = -1.0, out[1] = -1.0;  // -x0 - x1 >= -1
  return 0;
}

// The least-squares techniques on Rosenbrock's residuals from the standard
// start under bounds, and (LEVMAR, HYQUAN) under x0 + x1 <= 1 (optimum from
// tests/reference/nlp_lsq_bounds.R).
TEST_F(LsqNist, StopOnTheBoundOrConstraintThatHoldsTheMinimumAndLeaveTheOthers) {
  for (int tech : {kNlpGaunew, kNlpLevmar, kNlpHyquan}) {
    SCOPED_TRACE(tech);
    const nlp_test::Mgh m = nlp_test::mgh_problems()[0];
    ASSERT_EQ(m.name, "Rosenbrock");
    // Case 0: x0 <= 0.5 holds the minimum (0.5, 0.25); case 1: x0 >= -1.2
    // holds the start but must be released; case 2: x0 + x1 <= 1.
    struct Case {
      int kind;
      std::vector<double> x;
      double f;
      int bstat0;
    };
    for (const Case& c : {Case{0, {0.5, 0.25}, 0.125, -1}, Case{1, {1.0, 1.0}, 0.0, 0},
                          Case{2, {0.618795614475501, 0.381204385524499}, 0.0728035090141352, 0}}) {
      SCOPED_TRACE(c.kind);
      const bool linear = c.kind == 2;
      // Gauss-Newton knows bounds only.
      if (linear && tech == kNlpGaunew) continue;
      int code = 99, bstat0 = 9, nactc = -1;
      std::vector<double> x, g;
      double f = 0;
      qor::host::StepReport report;
      auto r = qor::host::run_step(report, [&]() -> int {
        Objective o;
        o.n = 2, o.m = 2;
        o.resid = [m](const double* xx, double* res) {
          for (int i = 0; i < 2; ++i) res[i] = m.r(i, xx);
          return true;
        };
        o.gradient = [m](const double* xx, double* g) {
          const auto v = nlp_test::mgh_values(m, xx);
          g[0] = v.g[0], g[1] = v.g[1];
        };
        Harness h(o);
        NlpProblem* p = h.p();
        h.tag = const_cast<nlp_test::Mgh*>(&m);
        p->tech = tech;
        p->hessfn = &mgh_crp;
        if (tech == kNlpGaunew) {
          p->jacfn = &mgh_jac, p->lis = 11, p->lsfn = znlplsel(2);
        } else if (tech == kNlpLevmar) {
          p->hescal = 1, p->restartit = 60;
        } else {
          p->lis = 12, p->lsfn = znlplsel(2), p->restartit = 2147483647.0;
          p->update = 1, p->version = 2, p->inhess = qor_missing_value('.');
        }
        p->maxiter = 500, p->maxfunc = 5000, p->maxtime = 1.7976931348623157e308;
        p->absgconv = 1e-9, p->gconv = 1e-12, p->fconv = 2.220446049250313e-16;
        p->absconv = -1.3407807929943e154;
        p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
        p->singular = 1e-8, p->lceps = 1e-8;
        p->termfn = &znlptrm;
        std::vector<double> rhs{-1.0}, row(2), lag(4, 0.0);
        std::vector<int32_t> act(2, 0);
        if (linear) {
          p->lincon = 1, p->nlc = 1, p->nlceq = 0;
          p->lcrowfn = &row_sum, p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data();
        } else {
          p->bounds = 1;
          if (c.kind == 0) p->upper[0] = 0.5;
          else p->lower[0] = -1.2;
        }
        p->lagmult = lag.data();
        h.set_x(m.x0);
        znlptins();
        if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
        code = znlpdrv(p, 2, 0, 0, 0);
        f = p->f;
        x.assign(p->x, p->x + 2);
        bstat0 = p->bstat[0];
        nactc = p->nactc;
        g.assign(p->grad, p->grad + 2);
        p->lagmult = nullptr, p->actlist = nullptr, p->lcrowfn = nullptr;
        return 0;
      });
      ASSERT_FALSE(r.exited);
      EXPECT_GE(code, 1);
      EXPECT_LE(code, 9);
      EXPECT_NEAR(f, c.f, 1e-9);
      EXPECT_NEAR(x[0], c.x[0], 1e-5);
      EXPECT_NEAR(x[1], c.x[1], 1e-5);
      // KKT at the result: the gradient is a nonnegative multiple of the
      // active normal (upper bound on x0: -e0; x0 + x1 <= 1: (-1, -1)).
      if (linear) {
        EXPECT_EQ(nactc, 1);
        EXPECT_LT(g[0], -1e-3);
        EXPECT_NEAR(g[0], g[1], 1e-6);
      } else {
        EXPECT_EQ(bstat0, c.bstat0);
        EXPECT_NEAR(g[0], c.kind == 0 ? -0.5 : 0.0, 1e-6);
        EXPECT_NEAR(g[1], 0.0, 1e-6);
      }
    }
  }
}

// ---- Levenberg-Marquardt with the crossproduct in diagonal storage -------

// Residuals each of one parameter, so that J'J is diagonal at every point:
// x0^2 - 2, x0 - 1.5, 10 (exp(x1 / 5) - 3), x2^3 - x2 - 6, (x2 - 1) / 2.
void sep_values(const double* x, double* r, double* J) {
  const double e = std::exp(x[1] / 5.0);
  const double v[5] = {x[0] * x[0] - 2.0, x[0] - 1.5, 10.0 * (e - 3.0), x[2] * x[2] * x[2] - x[2] - 6.0,
                       0.5 * (x[2] - 1.0)};
  std::copy(v, v + 5, r);
  if (J == nullptr) return;
  std::fill(J, J + 15, 0.0);
  J[0] = 2.0 * x[0], J[3] = 1.0, J[7] = 2.0 * e, J[11] = 3.0 * x[2] * x[2] - 1.0, J[14] = 0.5;
}

int sep_crp(NlpProblem* p) {
  double r[5], J[15];
  sep_values(p->x, r, J);
  for (int a = 0; a < 3; ++a) {
    p->grad[a] = 0.0;
    for (int i = 0; i < 5; ++i) p->grad[a] += J[i * 3 + a] * r[i];
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b <= a; ++b) {
      double s = 0;
      for (int i = 0; i < 5; ++i) s += J[i * 3 + a] * J[i * 3 + b];
      if (p->utilmode == 2 && a == b) p->hess[a] = s;
      else if (p->utilmode != 2) p->hess[a * (a + 1) / 2 + b] = s;
    }
  return 0;
}

int sum3(void*, int, double* out) {
  out[0] = out[1] = out[2] = -1.0;  // -x0 - x1 - x2 >= -8
  return 0;
}

// Where J'J is diagonal the diagonal model is the full one: LEVMAR with the
// crossproduct in diagonal storage (its lambda trials on a diagonal factor)
// takes the same steps as with the packed crossproduct (trials on the
// tridiagonal reduction), without constraints, under a bound that holds the
// minimum (x2 <= 1.5; the diagonal reduced to the free parameters), and
// under x0 + x1 + x2 <= 8 (there the diagonal is expanded and projected);
// so does HYQUAN, whose Gauss-Newton matrix is then the diagonal.
TEST_F(LsqNist, LeastSquaresWithADiagonalCrossproductTakeTheStepsOfTheFullOne) {
  struct Run {
    int code = 99, iters = 0, nobj = 0, njac = 0;
    double f = 0;
    std::vector<double> x, g;
  };
  auto run_sep = [](int tech, int kind, bool diag) {
    Run out;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      Objective o;
      o.n = 3, o.m = 5;
      o.resid = [](const double* xx, double* res) {
        sep_values(xx, res, nullptr);
        return true;
      };
      o.gradient = [](const double* xx, double* g) {
        double res[5], J[15];
        sep_values(xx, res, J);
        for (int a = 0; a < 3; ++a) {
          g[a] = 0.0;
          for (int i = 0; i < 5; ++i) g[a] += J[i * 3 + a] * res[i];
        }
      };
      Harness h(o);
      NlpProblem* p = h.p();
      p->tech = tech;
      p->hessfn = &sep_crp;
      if (tech == kNlpLevmar) {
        p->hescal = 1, p->restartit = 60;
      } else {
        p->lis = 2, p->lsfn = znlplsel(2), p->restartit = 2147483647.0;
        p->update = 1, p->version = 2, p->inhess = qor_missing_value('.');
      }
      p->utilmode = diag ? 2 : 0;
      p->maxiter = 500, p->maxfunc = 5000, p->maxtime = 1.7976931348623157e308;
      p->absgconv = 1e-10, p->gconv = 1e-14, p->fconv = 2.220446049250313e-16;
      p->absconv = -1.3407807929943e154;
      p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
      p->singular = 1e-8, p->lceps = 1e-8;
      p->termfn = &znlptrm;
      std::vector<double> rhs{-8.0}, row(3), lag(6, 0.0);
      std::vector<int32_t> act(3, 0);
      if (kind == 2) {
        p->lincon = 1, p->nlc = 1, p->nlceq = 0;
        p->lcrowfn = &sum3, p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data();
      } else if (kind == 1) {
        p->bounds = 1;
        p->upper[2] = 1.5;
      }
      p->lagmult = lag.data();
      h.set_x({1.0, 1.0, 1.0});
      znlptins();
      if (znlpdrv(p, 1, 0, 0, 0) != 0) return 0;
      out.code = znlpdrv(p, 2, 0, 0, 0);
      out.f = p->f, out.iters = static_cast<int>(p->iters), out.nobj = h.nobj, out.njac = p->nhcall;
      out.x.assign(p->x, p->x + 3);
      out.g.assign(p->grad, p->grad + 3);
      p->lagmult = nullptr, p->actlist = nullptr, p->lcrowfn = nullptr;
      return 0;
    });
    EXPECT_FALSE(r.exited);
    return out;
  };
  for (int c = 0; c < 6; ++c) {
    const int tech = c < 3 ? kNlpLevmar : kNlpHyquan, kind = c % 3;
    SCOPED_TRACE(std::to_string(tech) + " " + std::to_string(kind));
    const Run full = run_sep(tech, kind, false), dg = run_sep(tech, kind, true);
    std::printf("tech %d kind %d: full code %d iter %d f %.12g; diagonal code %d iter %d f %.12g\n", tech, kind,
                full.code, full.iters, full.f, dg.code, dg.iters, dg.f);
    EXPECT_GE(full.code, 1);
    EXPECT_LE(full.code, 9);
    EXPECT_EQ(dg.code, full.code);
    EXPECT_EQ(dg.iters, full.iters);
    EXPECT_EQ(dg.nobj, full.nobj);
    EXPECT_NEAR(dg.f, full.f, 1e-12 * std::max(1.0, full.f));
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(dg.x[j], full.x[j], 1e-9) << j;
    // The optimum: a stationary point without constraints; x2 on its bound
    // (x1 = 5 log 3 in both); a common gradient along (-1, -1, -1).
    if (kind < 2) {
      EXPECT_NEAR(dg.x[1], 5.0 * std::log(3.0), 1e-7);
    }
    if (kind == 0) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(dg.g[j], 0.0, 1e-6) << j;
    } else if (kind == 1) {
      EXPECT_EQ(dg.x[2], 1.5);
      EXPECT_NEAR(dg.g[0], 0.0, 1e-6);
      EXPECT_LT(dg.g[2], -1e-3);
    } else {
      EXPECT_NEAR(dg.x[0] + dg.x[1] + dg.x[2], 8.0, 1e-9);
      EXPECT_LT(dg.g[0], -1e-3);
      EXPECT_NEAR(dg.g[0], dg.g[1], 1e-6);
      EXPECT_NEAR(dg.g[0], dg.g[2], 1e-6);
    }
  }
}

// LEVMAR with the crossproduct in diagonal storage on the NIST problems
// from both starts. Its model is the diagonal of J'J, so its steps are
// scaled steepest-descent steps and it converges linearly: most runs end at
// MAXITER (1000) with -8. Every run that reports convergence stands at the
// certified residual sum of squares (LRE at least 10; the estimates then
// agree to LRE 5.9 or more) or at a stationary point (BoxBOD from start 1,
// the plateau of exp(-b2 x)).
TEST_F(LsqNist, LevenbergMarquardtWithADiagonalModelConvergesOnlyWhereItMayClaimIt) {
  const auto problems = qor::test::nist_problems();
  ASSERT_EQ(problems.size(), 27u);
  int converged = 0;
  for (const auto& prob : problems) {
    for (int st = 1; st <= 2; ++st) {
      SCOPED_TRACE(prob.name + " start " + std::to_string(st));
      Model md;
      md.prob = &prob;
      std::vector<std::string> names;
      for (int k = 1; k <= prob.np; ++k) names.push_back("b" + std::to_string(k));
      ASSERT_EQ(md.km.compile("MODEL.y = " + prob.model + ";", names, "y", prob.data, true), 0) << md.km.error();
      const Outcome o = run(kNlpLevmar, md, st == 1 ? prob.start1 : prob.start2, true);
      ASSERT_EQ(o.x.size(), static_cast<size_t>(prob.np));
      double le = 0;
      for (const auto& order : term_orders(prob.name, prob.np)) {
        double a = 15;
        for (int k = 0; k < prob.np; ++k) a = std::min(a, lre(o.x[k], prob.cert[order[k]]));
        le = std::max(le, a);
      }
      const double lr = lre(o.rss, prob.cert_rss);
      std::printf("LEVMAR/D %-9s %d code %4d, %4d iterations, %5d f calls, LRE estimates %5.2f, RSS %5.2f\n",
                  prob.name.c_str(), st, o.code, o.iters, o.nf, le, lr);
      if (o.code < 1 || o.code > 9) {
        EXPECT_EQ(o.code, -8);
        continue;
      }
      ++converged;
      if (lr >= 10.0) {
        EXPECT_GE(le, 5.9);
      } else {
        EXPECT_LT(rel_gradient(md, o.x), 1e-8);
      }
    }
  }
  EXPECT_EQ(converged, 12);
}

}  // namespace
