// The shared option routine: defaults by technique, the refusals that make
// the result 2000, the record left alone when nn is wrong.
#include <cmath>

#include "nlp/znlp.h"
#include "tests/host/dsfixture.h"

namespace {

class OptionTest : public qor::test::DataSetTest {
 protected:
  // A zeroed record with every double option missing, as a caller holds it
  // before its statements set anything.
  NlpProblem blank(int n) {
    NlpProblem p{};
    const double m = qor_missing_value('.');
    p.n = n;
    p.nn = n * (n + 1) / 2;
    for (double* d : {&p.inhess, &p.restartit, &p.lceps, &p.lcsingular, &p.lcdeact, &p.instep,
                      &p.maxstep, &p.dampstep, &p.lsprecision, &p.singular, &p.optcheck, &p.infstep,
                      &p.fdswitch, &p.fdigits, &p.cdigits, &p.maxtime, &p.maxiter, &p.nlclim,
                      &p.maxfunc, &p.absconv, &p.absfconv, &p.fconv, &p.fconv2, &p.absxconv,
                      &p.xconv, &p.absgconv, &p.gconv, &p.gconv2, &p.fsize, &p.xsize})
      *d = m;
    return p;
  }
};

TEST_F(OptionTest, DefaultsFollowTheTechnique) {
  struct Case {
    int mixed, n, tech, lsq, fdcode, update;
    double maxiter, maxfunc;
    int want_tech;
    double want_iter, want_func, want_lsprec;
    int want_lis, want_derlev;
  };
  const double m = qor_missing_value('.');
  const Case cases[] = {
      // n = 0: NONE, no iterations, no calls.
      {0, 0, 0, 0, 0, 0, m, m, 1, 0, 0, 0.1, 0, 0},
      // The mixed-model procedure's NEWRAP with MAXITER 100: 10 x MAXITER
      // beats 125; x10 with differences.
      {1, 3, 3, 0, 0, 0, 100, m, 3, 100, 1000, 0.9, 2, 4},
      {1, 3, 3, 0, 1, 0, 100, m, 3, 100, 10000, 0.9, 2, 4},
      // The structural-equation procedure keeps the technique's value.
      {0, 3, 3, 0, 0, 0, 100, m, 3, 100, 125, 0.9, 2, 4},
      {0, 3, 13, 0, 0, 0, m, m, 13, 400, 1000, 0.1, 2, 1},
      // A given MAXFUNC stays.
      {1, 3, 3, 0, 0, 0, 100, 5, 3, 100, 5, 0.9, 2, 4},
      // Least squares with few parameters: LEVMAR, 50 iterations and 125
      // calls (12 parameters as well).
      {0, 5, 0, 1, 0, 0, m, m, 8, 50, 125, 0.1, 0, 3},
      {0, 12, 0, 1, 0, 0, m, m, 8, 50, 125, 0.1, 0, 3},
      // QUANEW without UPDATE becomes the dual form; with UPDATE=DFP (7)
      // it stays, update 2 and LSPRECISION 0.06.
      {0, 5, 10, 0, 0, 0, m, m, 11, 200, 500, 0.4, 2, 1},
      {0, 5, 10, 0, 0, 7, m, m, 10, 200, 500, 0.06, 2, 1},
      {1, 5, 10, 0, 0, 7, m, m, 10, 200, 2000, 0.06, 2, 1},
      // GAUNEW: its own line search 11, bound to the default routine.
      {0, 2, 7, 1, 0, 0, m, m, 7, 50, 125, 0.1, 11, 2},
  };
  for (const Case& c : cases) {
    NlpProblem p = blank(c.n);
    p.tech = c.tech, p.lsq = c.lsq, p.fdcode = c.fdcode, p.update = c.update;
    p.maxiter = c.maxiter, p.maxfunc = c.maxfunc;
    EXPECT_EQ(znlpopt(&p, 352, c.mixed), 0) << c.tech;
    EXPECT_EQ(p.tech, c.want_tech);
    EXPECT_EQ(p.maxiter, c.want_iter) << c.tech;
    EXPECT_EQ(p.maxfunc, c.want_func) << c.tech << " mixed " << c.mixed;
    EXPECT_EQ(p.lsprecision, c.want_lsprec) << c.tech;
    EXPECT_EQ(p.lis, c.want_lis) << c.tech;
    EXPECT_EQ(p.derlev, c.want_derlev) << c.tech;
    EXPECT_EQ(p.lsfn, znlplsel(p.lis));
  }
}

TEST_F(OptionTest, TolerancesAndDigits) {
  NlpProblem p = blank(2);
  p.lceps = 0;
  p.lcsingular = 0.5;
  p.lcdeact = -0.25;
  p.fdigits = 100;
  EXPECT_EQ(znlpopt(&p, 352, 0), 0);
  EXPECT_EQ(p.lceps, 2.2250738585072018e-304);
  EXPECT_EQ(p.lcsingular, 0.1);
  EXPECT_EQ(p.lcdeact, 0.25);
  EXPECT_DOUBLE_EQ(p.fdigits, -2 * std::log10(2.220446049250314e-16));
  EXPECT_DOUBLE_EQ(p.cdigits, -std::log10(2.220446049250314e-16));
  // The mixed-model procedure: FDIGITS three digits lower, QUANEW default.
  NlpProblem q = blank(2);
  EXPECT_EQ(znlpopt(&q, 352, 1), 0);
  EXPECT_DOUBLE_EQ(q.fdigits, -std::log10(2.220446049250314e-16) - 3);
  EXPECT_EQ(q.tech, 11);
  EXPECT_DOUBLE_EQ(q.fconv, std::pow(10.0, -q.fdigits));
  // A positive LCDEACT without maximization is refused.
  NlpProblem r = blank(2);
  r.lcdeact = 0.5;
  znlpopt(&r, 352, 0);
  EXPECT_TRUE(qor_is_missing(r.lcdeact));
}

// Linear constraints give dense active sets, except to the quadratic
// technique with a sparse Hessian (version 1) on quadratic data, which
// keeps its own.
TEST_F(OptionTest, ActiveSetModeByTechniqueAndConstraints) {
  struct Case {
    int tech, version, lincon, quad, want;
  } cases[] = {{16, 1, 1, 1, 2}, {16, 2, 1, 1, 1}, {16, 1, 0, 1, 0}, {16, 1, 1, 0, 1}, {3, 1, 1, 0, 1}};
  for (const Case& c : cases) {
    NlpProblem p = blank(3);
    p.tech = c.tech, p.version = c.version, p.lincon = c.lincon, p.quad = c.quad;
    znlpopt(&p, 352, 0);
    EXPECT_EQ(p.feasmode, c.want) << c.tech << " " << c.version << " " << c.lincon << " " << c.quad;
  }
}

TEST_F(OptionTest, RefusalsAndTheWrongPackedSize) {
  NlpProblem p = blank(3);
  p.nn = 5;
  p.tech = 3;
  EXPECT_EQ(znlpopt(&p, 352, 0), 1);
  EXPECT_EQ(p.tech, 3);
  EXPECT_TRUE(qor_is_missing(p.maxiter));
  // Least squares maximized; GAUNEW without least squares; GAUNEW under
  // linear constraints (it knows bounds only); nonlinear constraints with
  // NEWRAP.
  for (auto set : {+[](NlpProblem* q) { q->lsq = 1, q->maxim = 1; },
                   +[](NlpProblem* q) { q->tech = 7; },
                   +[](NlpProblem* q) { q->tech = 7, q->lsq = 1, q->lincon = 1; },
                   +[](NlpProblem* q) { q->tech = 3, q->nlcon = 1; }}) {
    NlpProblem q = blank(3);
    set(&q);
    EXPECT_EQ(znlpopt(&q, 352, 0), 2000);
  }
  // GAUNEW on least squares with bounds only is accepted.
  NlpProblem q = blank(3);
  q.tech = 7, q.lsq = 1, q.bounds = 1;
  EXPECT_LT(znlpopt(&q, 352, 0), 2000);
}

}  // namespace

namespace {

class CleanupTest : public qor::test::DataSetTest {};

// Constraint rows kept densely by the caller; the row getter reads them.
struct Rows {
  std::vector<double> a;
  int n;
};

TEST_F(CleanupTest, RepeatsDependentEqualitiesAndEqualBounds) {
  // Rows: 0: x1 + x2 = 1 (equality), 1: 2x1 + 2x2 = 2 (equality, dependent),
  // 2: 2x1 + x2 >= 1, 3: 2x1 + x2 >= 1 (repeat).
  static Rows rows{{1, 1, 0, 2, 2, 0, 2, 1, 0, 2, 1, 0}, 3};
  double rhs[] = {1, 2, 1, 1};
  double lower[] = {-1.7976931348623157e308, 3, 1}, upper[] = {1.7976931348623157e308, 2, 1 + 1e-9};
  int32_t bstat[3], freeidx[3], mark[4];
  NlpProblem p{};
  p.n = 3, p.lincon = 1, p.nlc = 4, p.nlc2 = 4, p.nlceq = 2, p.nlceq2 = 2;
  p.lcrhs = rhs, p.lcmark = mark, p.bounds = 1, p.lower = lower, p.upper = upper;
  p.bstat = bstat, p.freeidx = freeidx, p.lceps = 1e-8, p.lcsingular = 1e-8;
  p.lswork = &rows;
  p.lcrowfn = [](void* w, int i, double* out) {
    const Rows* r = static_cast<const Rows*>(w);
    for (int j = 0; j < r->n; ++j) out[j] = r->a[static_cast<size_t>(i) * r->n + j];
    return 0;
  };
  std::vector<double> A = rows.a;
  EXPECT_EQ(znlpldc(&p, 1, 0, nullptr, nullptr, A.data()), 0);
  // The repeat and the dependent equality are gone.
  EXPECT_EQ(p.nlc, 2);
  EXPECT_EQ(p.nlceq, 1);
  EXPECT_EQ(p.nlc2, 2);
  EXPECT_EQ(rhs[0], 1.0);
  EXPECT_EQ(rhs[1], 1.0);
  EXPECT_EQ(A[3], 2.0);  // row 1 is now 2x1 + x2 >= 1
  EXPECT_EQ(A[4], 1.0);
  // Bounds 3 <= x2 <= 2 become 3 <= x2 <= 3; 1 <= x3 <= 1 + 1e-9 is fixed.
  EXPECT_EQ(upper[1], 3.0);
  EXPECT_EQ(bstat[1], 2);
  EXPECT_EQ(upper[2], 1.0);
  EXPECT_EQ(bstat[2], 2);
  EXPECT_EQ(bstat[0], 0);
  EXPECT_EQ(freeidx[0], 0);
  EXPECT_EQ(freeidx[1], 1);
  EXPECT_EQ(freeidx[2], 2);
}

}  // namespace
