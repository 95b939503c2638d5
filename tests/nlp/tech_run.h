// Running a technique through the driver on a More-Garbow-Hillstrom
// problem as a procedure runs it (the criteria the calling procedures
// default to, the analytic Hessian), for the tests of single techniques.
#pragma once

#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/znlpt.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/mgh.h"
#include "tests/nlp/nlp_harness.h"

namespace nlp_test {

// Options of every run: the defaults of the calling procedures.
inline void default_criteria(NlpProblem* p) {
  p->maxiter = 200, p->maxfunc = 2000, p->maxtime = 1.7976931348623157e308;
  p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
  p->absconv = -1.3407807929943e154;
  p->absfconv = 0, p->absxconv = 0, p->xconv = 0, p->fconv2 = 0, p->gconv2 = 0;
  p->singular = 1e-8, p->lceps = 1e-8;
  p->termfn = &znlptrm;
  p->dampstep = qor_missing_value('.');
}

struct Outcome {
  int code = 99;
  double f = 0;
  std::vector<double> x, lagmult;
  std::vector<int> bstat;
  int iters = 0, nf = 0, ng = 0, nh = 0;
};

// Runs the driver (modes 1 and 2) on the harness's record.
inline Outcome drive(Harness& h, int n) {
  Outcome out;
  NlpProblem* p = h.p();
  znlptins();
  // A start that fails (mode 1) ends with its code.
  if (const int c1 = znlpdrv(p, 1, 0, 0, 0); c1 != 0) {
    out.code = c1;
    return out;
  }
  out.code = znlpdrv(p, 2, 0, 0, 0);
  out.f = p->f;
  out.x.assign(p->x, p->x + n);
  out.iters = static_cast<int>(p->iters);
  out.nf = p->nfcall;
  out.ng = p->ngcall;
  out.nh = p->nhcall;
  if (p->bstat != nullptr) out.bstat.assign(p->bstat, p->bstat + n);
  return out;
}

// The problem's residuals and analytic gradient.
inline Objective mgh_objective(const Mgh& m) {
  Objective o;
  o.n = m.n;
  o.m = m.m;
  o.resid = [m](const double* x, double* r) {
    for (int i = 0; i < m.m; ++i) r[i] = m.r(i, x);
    return true;
  };
  o.gradient = [m](const double* x, double* g) {
    const auto v = nlp_test::mgh_values(m, x);
    for (int a = 0; a < m.n; ++a) g[a] = v.g[a];
  };
  return o;
}

inline int mgh_hess(NlpProblem* p) {
  const Mgh& m = *static_cast<const Mgh*>(static_cast<Harness*>(p->user)->tag);
  ++p->nhcall;
  ++p->ngcall;
  const auto v = nlp_test::mgh_values(m, p->x);
  for (int a = 0; a < m.n; ++a) {
    p->grad[a] = v.g[a];
    for (int b = 0; b <= a; ++b) p->hess[a * (a + 1) / 2 + b] = v.H[a * m.n + b];
  }
  return 0;
}

// tech: the technique code; setup: further settings of the record (after
// the default criteria, with the analytic Hessian installed).
template <typename Setup>
Outcome run_mgh(int tech, const Mgh& m, Setup setup) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(mgh_objective(m));
    h.tag = const_cast<Mgh*>(&m);
    NlpProblem* p = h.p();
    p->hessfn = &mgh_hess;
    default_criteria(p);
    p->tech = tech;
    setup(h);
    h.set_x(m.x0);
    out = drive(h, m.n);
    return 0;
  });
  EXPECT_FALSE(r.exited) << m.name;
  return out;
}

}  // namespace nlp_test
