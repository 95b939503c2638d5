// The result tables of a constrained run beyond the estimates themselves:
// the gradient of the Lagrange function beside the estimates, the first-
// and second-order multipliers, the bounds and constraints the active set
// deferred as linearly dependent; the linear term of a quadratic objective;
// and the matrices handed to the caller's receiver, with or without
// printing. Golden listings hold what a reader sees; the matrices the
// receiver gets are checked against the closed forms of the stored ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/nlpint.h"
#include "nlp/znlp.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

class ResultTables : public nlp_test::ListingTest {
 protected:
  void expect_golden(const char* file) {
    if (std::getenv("NLP_SHOW") != nullptr) std::fputs(listing_.str().c_str(), stdout);
    if (std::getenv("NLP_REGEN") != nullptr) {
      FILE* out = std::fopen(file, "w");
      std::fputs(listing_.str().c_str(), out);
      std::fclose(out);
    }
    EXPECT_EQ(listing_.str(), nlp_test::read_file(file));
  }
};

Objective three_parameters() {
  Objective o;
  o.n = 3;
  o.value = [](const double* x, double* f) { return *f = x[0] * x[0] + x[1] * x[1] + x[2] * x[2], true; };
  o.gradient = [](const double* x, double* g) { g[0] = 2 * x[0], g[1] = 2 * x[1], g[2] = 2 * x[2]; };
  return o;
}

// x1 + x2 >= 1 and x2 + x3 >= 3.
int rows(void*, int i, double* out) {
  static const double a[2][3] = {{1, 1, 0}, {0, 1, 1}};
  std::copy(a[i], a[i] + 3, out);
  return 0;
}

// At x = (0, 1, 2): X1 at its lower bound 0 (active), X3 at its upper
// bound 2 but deferred (its parameter still stands among the free ones),
// the first linear constraint active, the second and the first nonlinear
// constraint deferred as dependent on the active ones. The estimates show
// the gradient of the Lagrange function and the LinDep mark, the
// multipliers their second-order estimates, and the deferred bound and
// constraints their own tables: the dependent nonlinear constraint by name,
// and once more without names as a row of constraint numbers. The
// projected gradient is the gradient's component in the null space of the
// active row X1 + X2 over the free X2 and X3: that of X3, 4.
TEST_F(ResultTables, DeferredConstraintsAndSecondOrderMultipliers) {
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(three_parameters());
    NlpProblem* p = h.p();
    h.set_x({0.0, 1.0, 2.0});
    p->objfn(p);
    p->gradfn(p);
    p->otb = nlp_test::manager(), p->print = 1;
    p->lceps = 1e-8;
    p->stderr_[0] = 0.5, p->stderr_[1] = 0.25, p->stderr_[2] = 1.0;
    h.r()->covdiv = 10;
    p->bounds = 1;
    p->lower[0] = 0.0, p->upper[2] = 2.0;
    int32_t st[3] = {1, 0, -1}, fi[3] = {1, 2, 0};
    p->bstat = st, p->freeidx = fi, p->nactb = 1, p->npendbc = 1;
    double rhs[2] = {1, 3};
    p->lincon = 1, p->nlc = 2, p->lcrhs = rhs, p->lcrowfn = &rows;
    double c[2] = {0.0, 0.5};
    NlpParmName cn[2] = {{4, "Ring"}, {4, "Disc"}};
    p->nlcon = 1, p->nnlc = 2, p->nnlceq = 1, p->nlcval = c, p->connames = cn;
    int32_t act[3] = {0, 1, 2};
    p->nactc = 1, p->npendlc = 2, p->actlist = act;
    double mult[2] = {0.5, 1.25}, mult2[2] = {0.375, 1.125}, glag[3] = {0.5, 0.0, -0.25};
    p->lagmult = mult, p->lagmult2 = mult2, p->lm2order = 1;
    p->gradlag = glag, p->lagfval = 3.25, p->feasmode = 1;
    znlppre(p, 3, 0);
    p->connames = nullptr;
    pricon3(p);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  expect_golden(QOR_SOURCE_DIR "/tests/nlp/data/restab_listing.txt");
}

// What the receiver got: the code and a copy of the matrix (empty for a
// null one).
struct Received {
  int code;
  std::vector<double> m;
};

void receive(NlpProblem* p, int code, const double* m) {
  auto* v = static_cast<std::vector<Received>*>(static_cast<Harness*>(p->user)->tag);
  const size_t k = code == 6 || code == 3 ? 3 : 0;
  v->push_back({code, m != nullptr ? std::vector<double>(m, m + k) : std::vector<double>{}});
}

int hess41(NlpProblem* p) {
  const double h[3] = {4, 1, 3};
  std::copy(h, h + 3, p->hess);
  return 0;
}

Objective two_parameters() {
  Objective o;
  o.n = 2;
  o.value = [](const double* x, double* f) { return *f = x[0] * x[0] + x[1] * x[1], true; };
  o.gradient = [](const double* x, double* g) { g[0] = 2 * x[0], g[1] = 2 * x[1]; };
  return o;
}

// The Hessian [[4, 1], [1, 3]] and the covariance stored by the covariance
// hook reach the receiver after the run, printed or not: the Hessian as
// stored (also after its summary's factorization destroyed the printed
// copy), the covariance proportional to inv(H) = [[3, -1], [-1, 4]] / 11
// (not the correlations the printing turns it into); a maximized run hands
// the Hessian of the objective itself, with the sign changed. The
// constraint Jacobian is announced by its code alone.
TEST_F(ResultTables, MatricesReachTheReceiver) {
  struct Case {
    bool print;
    int maxim;
  } cases[] = {{true, 0}, {false, 0}, {false, 1}};
  for (const Case& c : cases) {
    std::vector<Received> got;
    qor::host::StepReport report;
    auto r = qor::host::run_step(report, [&]() -> int {
      Harness h(two_parameters());
      NlpProblem* p = h.p();
      NlpReportSpec* R = h.r();
      h.tag = &got;
      h.set_x({0.5, -1.0});
      p->objfn(p);
      p->maxim = c.maxim;
      if (c.print) p->otb = nlp_test::manager(), p->print = 1;
      double nobs = 20;
      R->nobsp = &nobs;
      std::memcpy(R->vardef, "N       ", 8);
      R->reqhess = 1, R->prthess = c.print ? 1 : 0, R->outhess = 1;
      R->hessfn2 = &hess41;
      R->sigsq = R->covsc = R->covnparm = R->covtol4 = qor_missing_value('.');
      R->covtol3 = 1e-14;
      R->ginvmax = 60;
      R->covreq = 1, R->covtype = 2, R->prtcov = c.print ? 1 : 0;
      R->outfn = &receive;
      p->nlcon = 1, p->nnlc = 1, R->outjnlc = 1;  // the constraint Jacobian: a call without matrix
      znlpcma(p, 1);
      znlppma(p, 1);
      return 0;
    });
    EXPECT_FALSE(r.exited) << r.code;
    ASSERT_EQ(got.size(), 4u) << c.print;
    EXPECT_EQ(got[0].code, 0);
    EXPECT_TRUE(got[0].m.empty());
    EXPECT_EQ(got[1].code, 9);
    EXPECT_TRUE(got[1].m.empty());
    EXPECT_EQ(got[2].code, 3);
    const double sg = c.maxim != 0 ? -1.0 : 1.0;
    EXPECT_EQ(got[2].m, (std::vector<double>{4 * sg, 1 * sg, 3 * sg})) << c.print;
    EXPECT_EQ(got[3].code, 6);
    const std::vector<double>& v = got[3].m;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NEAR(v[1] / v[0], -1.0 / 3.0, 1e-12) << c.print;
    EXPECT_NEAR(v[2] / v[0], 4.0 / 3.0, 1e-12) << c.print;
  }
}

// A quadratic objective's constant Hessian at the start with its linear
// term behind it, printed and handed over together; the same from the
// quadratic data file, which the hook reads back.
TEST_F(ResultTables, QuadraticObjectiveLinearTerm) {
  std::vector<Received> got;
  std::vector<double> lin;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    NlpReportSpec* R = h.r();
    h.tag = &got;
    h.set_x({0.5, -1.0});
    p->objfn(p);
    p->otb = nlp_test::manager(), p->print = 1;
    NlpParmName names[2] = {{5, "Alpha"}, {4, "Beta"}};
    p->parmnames = names, p->parmnamelen = 5;
    double q[2] = {-2.5, 0.75};
    p->quad = 1, p->qlin = q, p->tech = kNlpQuadas;
    R->reqhess = 1, R->prthess = 1, R->prthess0 = 1, R->outhess = 1;
    R->hessfn2 = &hess41;
    R->covtol3 = 1e-14;
    R->outfn = [](NlpProblem* pp, int code, const double* m) {
      auto* v = static_cast<std::vector<Received>*>(static_cast<Harness*>(pp->user)->tag);
      v->push_back({code, m != nullptr ? std::vector<double>(m, m + 5) : std::vector<double>{}});
    };
    znlpcma(p, 0);
    znlppma(p, 0);
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, -1);
  EXPECT_EQ(got[1].code, 3);
  EXPECT_EQ(got[1].m, (std::vector<double>{4, 1, 3, -2.5, 0.75}));
  expect_golden(QOR_SOURCE_DIR "/tests/nlp/data/linterm_listing.txt");
  got.clear();
  qor::host::StepReport report2;
  r = qor::host::run_step(report2, [&]() -> int {
    Harness h(two_parameters());
    NlpProblem* p = h.p();
    NlpReportSpec* R = h.r();
    h.tag = &got;
    double q[2] = {0, 0};
    const double data[5] = {-2.5, 0.75, 4, 1, 3};
    p->quad = 1, p->qlin = q, p->tech = kNlpQuadas, p->qfile = nlp::util_open();
    nlp::util_seek(p->qfile, 0.0);
    nlp::util_write(p->qfile, data, sizeof data);
    std::fill(p->hess, p->hess + 3, 9.0);
    R->reqhess = 1, R->prthess0 = 1, R->outhess = 1;
    R->outfn = [](NlpProblem* pp, int code, const double* m) {
      auto* v = static_cast<std::vector<Received>*>(static_cast<Harness*>(pp->user)->tag);
      v->push_back({code, m != nullptr ? std::vector<double>(m, m + 5) : std::vector<double>{}});
    };
    znlpcma(p, 0);
    znlppma(p, 0);
    p->qfile = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << r.code;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].m, (std::vector<double>{4, 1, 3, -2.5, 0.75}));
}

}  // namespace
