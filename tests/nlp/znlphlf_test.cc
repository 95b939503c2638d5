// The constraint part of the Lagrangian's Hessian by differences of the
// constraint Jacobian: c(x) = x0^2 x1 has the Hessian [[2 x1, 2 x0], [2 x0, 0]],
// so with multiplier l the matrix loses l times it; a missing or zero
// multiplier and an inactive constraint leave the matrix alone.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame/missing.h"
#include "host/step.h"
#include "nlp/nlpint.h"
#include "nlp/znlp.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/nlp_harness.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

class LagrangeHessian : public qor::test::HostTest {};

int conjac(NlpProblem* p) {
  p->nlcjac[0] = 2 * p->x[0] * p->x[1];
  p->nlcjac[1] = p->x[0] * p->x[0];
  return 0;
}

TEST_F(LagrangeHessian, SubtractsMultiplierTimesConstraintHessian) {
  struct Case {
    double lambda;
    int nactc;
    double want[3];
  } cases[] = {
      {1.5, 1, {2 - 1.5 * 4, -1.5 * 2, 2}},
      {0.0, 1, {2, 0, 2}},
      {qor_missing_value('.'), 1, {2, 0, 2}},
      {1.5, 0, {2, 0, 2}},  // not active
  };
  for (const Case& c : cases) {
    std::vector<double> H = {2, 0, 2}, x;
    int rc = 99, nactnl = -1;
    double f = 0;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      Objective o;
      o.n = 2;
      o.value = [](const double* v, double* out) { return *out = v[0] * v[0] + v[1] * v[1], true; };
      Harness h(o);
      NlpProblem* p = h.p();
      h.set_x({1.0, 2.0});
      p->objfn(p);
      p->f = 5.0;
      int32_t act[1] = {0};
      double mult[1] = {c.lambda};
      p->nnlc = 1, p->nlc = 0, p->nactc = c.nactc, p->nactb = 0;
      p->actlist = act, p->lagmult = mult;
      p->conjacfn = &conjac;
      conjac(p);
      h.r()->utilfile = nlp::util_open();
      rc = znlphlf(p, H.data(), 0.0);
      nactnl = p->nactnl;
      x.assign(p->x, p->x + 2);
      f = p->f;
      EXPECT_EQ(p->nlcjac[0], 4.0);  // the Jacobian at x is back
      return 0;
    });
    ASSERT_FALSE(r.exited) << r.code;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nactnl, c.nactc);
    EXPECT_EQ(x, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(f, 5.0);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(H[j], c.want[j], 1e-6) << c.lambda << " " << j;
  }
}

}  // namespace

namespace {

// The quadratic data file as a caller writes it: the linear term, then the
// matrix in each storage form; znlphlo reads it back into the record and
// znlpclo leaves the Cholesky factor in the order of the free parameters
// (here with x1 bound-active: freeidx 0, 2, 1). The packed matrix of
// x'Qx with Q = [4 2 0; 2 5 1; 0 1 3] permuted to (x1, x3, x2) is
// [4 0 2; 0 3 1; 2 1 5], whose factor is (2; 0, sqrt 3; 1, 1/sqrt 3, sqrt(5 - 1 - 1/3)).
class QuadData : public qor::test::HostTest {};

TEST_F(QuadData, ReadsEachFormAndFactorsInTheFreeOrder) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = 3;
    o.value = [](const double*, double* f) { return *f = 0.0, true; };
    Harness h(o);
    NlpProblem* p = h.p();
    std::vector<double> lin(3), crpj(6);
    int32_t fi[3] = {0, 2, 1};
    p->qlin = lin.data(), p->crpj = crpj.data(), p->freeidx = fi, p->quad = 1, p->singular = 1e-12;
    p->qfile = nlp::util_open();
    const double q[3] = {0.5, -1.0, 2.0}, packed[6] = {4, 2, 5, 0, 1, 3};
    // Packed.
    nlp::util_seek(p->qfile, 0.0);
    nlp::util_write(p->qfile, q, sizeof q);
    nlp::util_write(p->qfile, packed, sizeof packed);
    p->utilmode = 0;
    EXPECT_EQ(znlphlo(p), 0);
    EXPECT_EQ(lin, (std::vector<double>{0.5, -1.0, 2.0}));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(p->hess[k], packed[k]) << k;
    std::fill(lin.begin(), lin.end(), 0.0);
    EXPECT_EQ(znlpclo(p), 0);
    const double s3 = std::sqrt(3.0);
    const double want[6] = {2, 0, s3, 1, 1 / s3, std::sqrt(5 - 1 - 1.0 / 3)};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(crpj[k], want[k], 1e-15) << k;
    EXPECT_EQ(lin[2], 2.0);
    // Diagonal, with a zero pivot: its one-based index.
    const double diag[3] = {9, 0, 4};
    nlp::util_seek(p->qfile, 0.0);
    nlp::util_write(p->qfile, q, sizeof q);
    nlp::util_write(p->qfile, diag, sizeof diag);
    p->utilmode = 2;
    EXPECT_EQ(znlpclo(p), 3);  // x2 stands third in the free order
    EXPECT_EQ(crpj[0], 3.0);
    EXPECT_EQ(crpj[1], 2.0);
    EXPECT_EQ(crpj[2], 0.0);
    // Sparse: the lower triangle of Q by columns, the permutation, the
    // column starts; then a matrix without a factor.
    int32_t rows[5], starts[4], perm[3];
    p->qidx1 = rows, p->qidx2 = starts, p->qperm = perm, p->qnnz = 5, p->qnidx = 4;
    const int32_t wrows[5] = {0, 1, 1, 2, 2}, wstarts[4] = {0, 2, 4, 5}, wperm[3] = {0, 1, 2};
    const double vals[5] = {4, 2, 5, 1, 3};
    for (double d : {3.0, -3.0}) {
      double v[5];
      std::copy(vals, vals + 5, v);
      v[4] = d;
      nlp::util_seek(p->qfile, 0.0);
      nlp::util_write(p->qfile, q, sizeof q);
      nlp::util_write(p->qfile, wrows, sizeof wrows);
      nlp::util_write(p->qfile, v, sizeof v);
      nlp::util_write(p->qfile, wperm, sizeof wperm);
      nlp::util_write(p->qfile, wstarts, sizeof wstarts);
      p->utilmode = 1;
      EXPECT_EQ(znlpclo(p), d > 0 ? 0 : -1);
      EXPECT_EQ(std::vector<int32_t>(rows, rows + 5), std::vector<int32_t>(wrows, wrows + 5));
      EXPECT_EQ(std::vector<int32_t>(starts, starts + 4), std::vector<int32_t>(wstarts, wstarts + 4));
      EXPECT_EQ(p->hess[4], d);
    }
    p->qidx1 = p->qidx2 = p->qperm = nullptr, p->qlin = nullptr, p->crpj = nullptr, p->freeidx = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
}

}  // namespace
