// SEMRA's matrix kernels on known values (closed forms, a matrix and its
// inverse written out), the packing of pairs of moments, the determinant
// text, and the OUTEST= writer fed by a problem record as the optimizer
// leaves it.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/missing.h"
#include "semra/cosbase.h"
#include "semra/cosconst.h"
#include "semra/cosjac.h"
#include "semra/semrarun.h"
#include "tests/host/dsfixture.h"

namespace qor::test {
namespace {

using semra::SemraRun;

class semra_kernels : public HostTest {};

// A positive definite 4 x 4 matrix, packed, with its inverse computed in R
// (solve(A)) and its log determinant (determinant(A)).
const std::vector<double> kA = {4, 2, 5, 0.6, 1.2, 3, -1, 0.4, 0.8, 6};

std::vector<double> Full(const std::vector<double>& p, int n) {
  std::vector<double> f(static_cast<size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) f[static_cast<size_t>(i * n + j)] = f[static_cast<size_t>(j * n + i)] = p[static_cast<size_t>(i * (i + 1) / 2 + j)];
  return f;
}

TEST_F(semra_kernels, CholeskyInverseAndDeterminant) {
  // The 2 x 2 case: rows (4), (2, 5): inverse rows (0.3125), (-0.125, 0.25), det 16 = 1.6e1.
  double a[] = {4, 2, 5}, det[2];
  ASSERT_EQ(semra::coschin(2, 1e-12, det, a), 0);
  EXPECT_DOUBLE_EQ(a[0], 0.3125);
  EXPECT_DOUBLE_EQ(a[1], -0.125);
  EXPECT_DOUBLE_EQ(a[2], 0.25);
  EXPECT_DOUBLE_EQ(det[0], 1.6);
  EXPECT_EQ(det[1], 1);
  // A x A^-1 = I for the 4 x 4 matrix.
  std::vector<double> inv = kA;
  ASSERT_EQ(semra::coschin(4, 1e-12, det, inv.data()), 0);
  const auto fa = Full(kA, 4), fi = Full(inv, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += fa[static_cast<size_t>(i * 4 + k)] * fi[static_cast<size_t>(k * 4 + j)];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-14);
    }
  // The determinant, 231.3776 (R: det(A)), as mantissa and power of ten.
  EXPECT_NEAR(det[0] * std::pow(10, det[1]), 231.3776, 1e-10);
  // A zero pivot at row 2 (0-based): -3 and (0, 0).
  double s[] = {1, 1, 1, 0, 0, 0};
  EXPECT_EQ(semra::coschin(3, 1e-12, det, s), -2);
  double z[] = {1, 0, 1, 0, 0, 0};
  EXPECT_EQ(semra::coschin(3, 1e-12, det, z), -3);
  EXPECT_EQ(det[0], 0);
  EXPECT_EQ(det[1], 0);
}

// The pivots are tested against their own diagonal element: a matrix
// measured in other units (scaled by 1e-12 or 1e12) factors as before, and
// a nearly singular one is refused at every scale.
TEST_F(semra_kernels, PivotTestsDoNotDependOnTheUnits) {
  for (double c : {1e-12, 1.0, 1e12}) {
    SCOPED_TRACE(c);
    std::vector<double> a = kA, near = {1, 1, 1 + 1e-10};
    for (double& v : a) v *= c;
    for (double& v : near) v *= c;
    double det[2], logdet = 0;
    std::vector<double> b = a;
    EXPECT_EQ(semra::coschin(4, 1e-8, det, a.data()), 0);
    EXPECT_EQ(semra::coscdec(4, 1e-8, &logdet, b.data()), 0);
    std::vector<double> m = near;
    EXPECT_EQ(semra::coschin(2, 1e-8, det, near.data()), -2);
    EXPECT_EQ(semra::coscdec(2, 1e-8, &logdet, m.data()), -1);
  }
}

TEST_F(semra_kernels, DecompositionDropsPivotsAndSolvesWithTheFactor) {
  std::vector<double> l = kA;
  double logdet = 0;
  ASSERT_EQ(semra::coscdec(4, 0, &logdet, l.data()), 0);
  EXPECT_NEAR(logdet, std::log(231.3776), 1e-13);
  // L L' x = b solved twice: for two equal columns the result is A^-1 b.
  std::vector<double> b = {1, 2, 3, 4, 1, 2, 3, 4};
  EXPECT_EQ(semra::coscsol(4, 2, l.data(), b.data()), 0);
  const auto fa = Full(kA, 4);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += fa[static_cast<size_t>(i * 4 + k)] * b[static_cast<size_t>(c * 4 + k)];
      EXPECT_NEAR(s, i + 1.0, 1e-13);
    }
  // (L L')^-1 in place equals the inverse of coschin.
  std::vector<double> inv = kA, lin = l;
  double det[2];
  semra::coschin(4, 1e-12, det, inv.data());
  ASSERT_EQ(semra::coscinv(4, lin.data()), 0);
  for (size_t e = 0; e < inv.size(); ++e) EXPECT_NEAR(lin[e], inv[e], 1e-14);
  // Forward then back substitution is the same solve.
  std::vector<double> c = {1, 2, 3, 4};
  EXPECT_EQ(semra::cosfsub(4, 1, 1e-12, l.data(), c.data()), 0);
  EXPECT_EQ(semra::cosbsub(4, 1, 1e-12, l.data(), c.data()), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[static_cast<size_t>(i)], b[static_cast<size_t>(i)], 1e-14);
  // A rank-deficient matrix: one dropped pivot, the sentinel log determinant.
  double r[] = {1, 1, 1, 2, 2, 5};
  EXPECT_EQ(semra::coscdec(3, 0, &logdet, r), -1);
  EXPECT_EQ(logdet, -708.3964185);
  // Two identical columns and one zero pivot count once.
  double z[] = {1, 0, 0, 0, 0, 1};
  std::vector<double> cols = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(semra::coscsol(3, 2, z, cols.data()), 1);
}

TEST_F(semra_kernels, RotationsUpdatesAndTraces) {
  double a = -3, b = 4, c, s;
  semra::givcon1(&a, &b, &c, &s);
  EXPECT_DOUBLE_EQ(a, 5);
  EXPECT_EQ(b, 0);
  EXPECT_DOUBLE_EQ(c, -0.6);
  EXPECT_DOUBLE_EQ(s, 0.8);
  a = b = 0;
  semra::givcon1(&a, &b, &c, &s);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(s, 0);
  // A rank-one update L L' + x x' and the downdate that takes it back.
  std::vector<double> l = kA;
  double logdet;
  semra::coscdec(4, 0, &logdet, l.data());
  const std::vector<double> before = l;
  const double x[] = {0.5, -1, 0.25, 2};
  double cc[4], ss[4];
  semra::coscupd(4, 0, 1, l.data(), x, nullptr, nullptr, nullptr, cc, ss);
  std::vector<double> full(16, 0.0), upd = Full(kA, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double t = 0;
      for (int k = 0; k <= std::min(i, j); ++k) t += l[static_cast<size_t>(i * (i + 1) / 2 + k)] * l[static_cast<size_t>(j * (j + 1) / 2 + k)];
      EXPECT_NEAR(t, upd[static_cast<size_t>(i * 4 + j)] + x[i] * x[j], 1e-13);
    }
  EXPECT_EQ(semra::coscdod(4, 0, 1, l.data(), x, nullptr, nullptr, nullptr, cc, ss), 0);
  for (size_t e = 0; e < l.size(); ++e) EXPECT_NEAR(std::fabs(l[e]), std::fabs(before[e]), 1e-13);
  // A downdate beyond the matrix is impossible.
  const double big[] = {10, 10, 10, 10};
  EXPECT_EQ(semra::coscdod(4, 0, 1, l.data(), big, nullptr, nullptr, nullptr, cc, ss), -1);
  // tr(AB) of packed matrices and of a packed and a full one.
  const double p[] = {1, 2, 3}, q[] = {4, 5, 6}, fq[] = {4, 5, 5, 6};
  EXPECT_EQ(semra::cosinnc(2, p, q), 4 + 2 * 10 + 18);
  EXPECT_EQ(semra::cosinn2(2, p, fq), 4 + 2 * 10 + 18);
  EXPECT_EQ(semra::cosinnc(0, p, q), 0);
}

// The guarded sum of the constraint values and Jacobian: a sum that would
// reach one hundredth of the largest double saturates at the largest double
// of its sign; a term of 0 leaves even a saturated cell alone.
TEST_F(semra_kernels, GuardedSumSaturates) {
  constexpr double kMax = 1.7976931348623157e308, kLimit = 1.7976931348623156e306;
  struct Case {
    double acc, t;
    int result;
    double after;
  } const cases[] = {
      {1, 2, 0, 3},
      {-1, 0.5, 0, -0.5},
      {1e306, 1e306, 1, kMax},        // 2e306 passes the limit
      {-1e306, -1e306, -1, -kMax},
      {kLimit / 2, kLimit / 2, 1, kMax},
      {1e306, -1e306, 0, 0},          // opposite signs never overflow
      {kMax, 0, 0, kMax},
      {0, kLimit, 1, kMax},
  };
  for (const Case& c : cases) {
    double acc = c.acc;
    EXPECT_EQ(semra::tstsum(&acc, c.t), c.result) << c.acc << " + " << c.t;
    EXPECT_EQ(acc, c.after) << c.acc << " + " << c.t;
  }
}

TEST_F(semra_kernels, PairsOfMomentsAndDeterminantTexts) {
  EXPECT_EQ(semra::iisub(1, 0, 0, 0), 1);
  EXPECT_EQ(semra::iisub(0, 1, 1, 1), 4);
  EXPECT_EQ(semra::iisub(1, 1, 0, 1), 4);
  EXPECT_EQ(semra::iisub(2, 2, 2, 2), 20);
  double value;
  char text[13];
  semra::cosdet_text(qor_missing_value('M'), &value, text);
  EXPECT_EQ(value, 0);
  EXPECT_STREQ(text, "0           ");
  semra::cosdet_text(800, &value, text);
  EXPECT_EQ(std::memcmp(&value, &v_global_gcb_anchor->missing[static_cast<unsigned char>('I')], sizeof value), 0);
  EXPECT_STREQ(text, "1.0E347     ");
  semra::cosdet_text(std::log(1.6699818349), &value, text);
  EXPECT_NEAR(value, 1.6699818349, 1e-12);
  EXPECT_EQ(std::strlen(text), 12u);
  EXPECT_EQ(std::string(text, 4), "1.66");
}

// The forward-difference steps of the statements' derivatives: eta from the
// reliable digits, the step at 0 and at a huge value, halving while the
// statements fail at the moved point, and failure below 1.11e-15 times the
// parameter's size. The step is relative to that size: a parameter in units
// 1e-10 or 1e10 times as large takes a step as many times as large, at 0
// as elsewhere, and fails as often.
TEST_F(semra_kernels, ForwardDifferenceSteps) {
  EXPECT_NEAR(semra::fd_eta(8), 1e-4, 1e-18);
  for (double d : {0.0, -3.0, qor_missing_value('.')}) EXPECT_EQ(semra::fd_eta(d), 2.107342425544702e-08) << d;
  const auto always = [](double) { return true; };
  EXPECT_NEAR(semra::fd_forward_step(1e20, 1e20, 1e-40, always), 1e20 * 1.110223024625157e-15, 1e5 * 1e-10);
  for (double c : {1e-10, 1.0, 1e10}) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(semra::fd_forward_step(0, c, 1e-4, always), 1e-4 * c, 1e-16 * c);
    EXPECT_NEAR(semra::fd_forward_step(2 * c, 3 * c, 1e-4, always), 3e-4 * c, 1e-15 * c);
    // The statements fail at every step of 1e-6 c or more.
    int tries = 0;
    const double h = semra::fd_forward_step(0, c, 1e-4, [&](double step) { return ++tries, step < 1e-6 * c; });
    EXPECT_NEAR(h, 1e-4 / 128 * c, 1e-16 * c);
    EXPECT_EQ(tries, 8);
    tries = 0;
    EXPECT_EQ(semra::fd_forward_step(0, c, 1e-4, [&](double) { return ++tries, false; }), 0.0);
    EXPECT_EQ(tries, 38);
  }
}

// The diagonal of the crossproduct: a negative element beyond rounding
// (relative to the largest diagonal element) fails it, one within rounding
// or below the smallest normal double becomes 0, the others stay; in any
// units of the parameters.
TEST_F(semra_kernels, CrossproductDiagonal) {
  const struct {
    double diagonal, after;
    int result;
  } cases[] = {{-1e-17, 0, 0}, {-1e-15, -1e-15, -3}, {2.5, 2.5, 0}, {0, 0, 0}};
  for (double c : {1e-20, 1.0, 1e20})
    for (const auto& e : cases) {
      double packed[] = {c, 7, e.diagonal * c};  // the off-diagonal element stays as it is
      EXPECT_EQ(semra::crossproduct_diagonal(2, packed), e.result) << e.diagonal << " times " << c;
      EXPECT_EQ(packed[2], e.result == 0 && e.after == 0 ? 0 : e.diagonal * c) << e.diagonal << " times " << c;
      EXPECT_EQ(packed[1], 7);
    }
  double denormal[] = {1, 7, 1e-310};
  EXPECT_EQ(semra::crossproduct_diagonal(2, denormal), 0);
  EXPECT_EQ(denormal[2], 0);
}

// The Hessian of the report by the digit of FDHESSIAN=: differences of the
// gradient, forward (digit 0 or 3: the base point and one point per
// parameter) or central (4: two points per parameter, then the base point
// again), or of objective values (1 and 2: no gradient at all). The
// objective 0.5 x'Ax + b'x has the Hessian A.
struct Quadratic {
  static int objective(NlpProblem* p) {
    const double* x = p->x;
    p->f = 0.5 * (4 * x[0] * x[0] + 2 * x[0] * x[1] + 3 * x[1] * x[1]) + x[0] - 2 * x[1];
    return 0;
  }
  static int gradient(NlpProblem* p) {
    ++*static_cast<int*>(p->user);
    p->grad[0] = 4 * p->x[0] + p->x[1] + 1;
    p->grad[1] = p->x[0] + 3 * p->x[1] - 2;
    return 0;
  }
};

TEST_F(semra_kernels, HessianByTheDigitOfFdhessian) {
  const struct {
    int fdcode, gradients;
  } cases[] = {{0, 3}, {3000, 3}, {4000, 5}, {1000, 0}, {2000, 0}};
  for (const auto& c : cases) {
    NlpProblem p{};
    double x[] = {0.5, -1}, grad[2] = {}, hess[3] = {}, nwork[2] = {}, xsave[2] = {}, fwork[8] = {};
    int calls = 0;
    p.n = 2;
    p.nn = 3;
    p.x = x, p.grad = grad, p.hess = hess, p.nwork = nwork, p.xsave = xsave, p.fwork = fwork;
    p.objfn = &Quadratic::objective;
    p.gradfn = &Quadratic::gradient;
    p.user = &calls;
    p.fdigits = 15.653559774527022;
    p.fdcode = c.fdcode;
    Quadratic::objective(&p);
    ASSERT_EQ(semra::coshess(&p), 0) << c.fdcode;
    EXPECT_EQ(calls, c.gradients) << c.fdcode;
    const double want[] = {4, 1, 3};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(hess[k], want[k], 1e-5) << c.fdcode << " element " << k;
  }
}

// Two bounds fix their parameter when they differ by no more than LCEPS=
// (1e-8) relative to their size: 1 and 1 + 1e-9 in any unit, 0 and 0; 2 and
// 2.5 are a range in any unit (at 1e-8, 2e-8 and 2.5e-8 as well).
TEST_F(semra_kernels, EqualBoundsAreJudgedRelativeToTheirSize) {
  SemraRun run;
  for (double c : {1e-8, 1.0, 1e8}) {
    SCOPED_TRACE(c);
    std::vector<double> lo = {c, 2 * c, 0, -c}, hi = {(1 + 1e-9) * c, 2.5 * c, 0, 1e300};
    int fixed = -1, sides = -1;
    EXPECT_TRUE(semra::check_bounds(run, lo, hi, &fixed, &sides));
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(sides, 4);  // both bounds of the range, the finite ones of the last
    EXPECT_EQ(hi[0], lo[0]);
    EXPECT_EQ(hi[1], 2.5 * c);
    EXPECT_EQ(lo[1], 2 * c);
  }
}

// The OUTEST= writer: a run with two parameters and the rows the optimizer's
// hooks ask for.
class semra_outest : public DataSetTest {};

TEST_F(semra_outest, RowsOfTheStartTheEndAndTheCovariance) {
  SemraRun run;
  NlpProblem nlp{};
  NlpReportSpec rep{};
  run.nlp = &nlp;
  run.nlp_report = &rep;
  nlp.user = &run;
  run.n_parms = 2;
  NlpParmName names[2] = {};
  for (int j = 0; j < 2; ++j) {
    std::memset(names[j].name, ' ', 32);
    names[j].name[0] = static_cast<char>('a' + j);
    names[j].len = 1;
  }
  run.parm_names.assign(names, names + 2);
  nlp.parmnames = run.parm_names.data();
  run.ds_outest = host::open_dataset("OE", true, nullptr);
  run.req_outest.handle = static_cast<HostDataSet*>(run.ds_outest);
  run.method_in_use = semra::kMethodMl;
  run.nobs_used = 301;
  semra::cosfop3(run);

  double x[] = {1.5, -2}, g[] = {0.01, -0.02}, se[] = {0.3, 0.4}, lo[] = {0, -1.7976931348623157e308},
         up[] = {1.7976931348623157e308, 1.7976931348623157e308};
  int32_t bstat[] = {1, 0}, actlist[] = {0};
  nlp.n = 2;
  nlp.x = x;
  nlp.grad = g;
  nlp.f = 12.5;
  nlp.stderr_ = se;
  nlp.bounds = 1;
  nlp.lower = lo;
  nlp.upper = up;
  nlp.bstat = bstat;
  nlp.actlist = actlist;
  nlp.nactb = 1;
  run.r_pstderr = 1;
  semra::cosfoes(&nlp, -1, nullptr);
  nlp.phase = -1;
  nlp.termcode = 103;
  semra::cosfoes(&nlp, 0, nullptr);
  const double cov[] = {0.09, 0.01, 0.16};
  double det[] = {1.43, -2, 2, 0, 0};
  nlp.dethdr = det;
  rep.sigsq = 1;
  semra::cosfoes(&nlp, 6, cov);
  end_step();

  const host::DataSet* ds = store().find("OE");
  ASSERT_NE(ds, nullptr);
  // _TYPE_ _NAME_ _RHS_ _ITER_ a b.
  ASSERT_EQ(ds->nvars(), 6u);
  std::vector<std::string> types, rownames;
  for (size_t i = 0; i < ds->nobs(); ++i) {
    std::string t(ds->chr(i, 0)), nm(ds->chr(i, 1));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!nm.empty() && nm.back() == ' ') nm.pop_back();
    types.push_back(t);
    rownames.push_back(nm);
  }
  const std::vector<std::string> want = {"INITIAL", "GRAD",   "TERMINAT", "PARMS",   "GRAD", "STDERR",
                                         "_NOBS_",  "LOWERBD", "NACTBC",  "ACTBC",   "COV",  "COV",
                                         "COVRANK", "SIGSQ"};
  EXPECT_EQ(types, want);
  EXPECT_EQ(rownames[0], "ML");
  EXPECT_EQ(rownames[2], "ABSGTOL");  // 103: criterion 3 partly met
  EXPECT_EQ(rownames[9], "GE");
  EXPECT_EQ(rownames[10], "a");
  EXPECT_EQ(ds->num(0, 2), 12.5);     // INITIAL: the objective
  EXPECT_EQ(ds->num(0, 4), 1.5);
  EXPECT_EQ(ds->num(2, 2), 103);      // TERMINAT: the code
  EXPECT_EQ(ds->num(6, 5), 301);      // _NOBS_
  EXPECT_EQ(ds->num(7, 4), 0);        // LOWERBD: the finite bound
  EXPECT_TRUE(qor_is_missing(ds->num(7, 5)));
  EXPECT_EQ(ds->num(9, 4), 1);        // ACTBC GE: a is at its lower bound
  EXPECT_EQ(ds->num(9, 5), 0);
  EXPECT_EQ(ds->num(11, 4), 0.01);    // COV row 2
  EXPECT_EQ(ds->num(11, 5), 0.16);
  EXPECT_EQ(ds->num(11, 2), 2);       // _RHS_: the row number
  EXPECT_EQ(ds->num(12, 2), 2);       // COVRANK
}

// With confidence limits requested OUTEST= has _ALPHA_, set on the limit
// rows only: a later row does not carry the alpha of the last limit.
TEST_F(semra_outest, AlphaBelongsToTheLimitRowsOnly) {
  SemraRun run;
  NlpProblem nlp{};
  NlpReportSpec rep{};
  run.nlp = &nlp;
  run.nlp_report = &rep;
  rep.clreq = &rep;
  nlp.user = &run;
  run.n_parms = 1;
  NlpParmName name{};
  std::memset(name.name, ' ', 32);
  name.name[0] = 'a';
  name.len = 1;
  run.parm_names.assign(1, name);
  nlp.parmnames = run.parm_names.data();
  run.ds_outest = host::open_dataset("OE", true, nullptr);
  run.req_outest.handle = static_cast<HostDataSet*>(run.ds_outest);
  semra::cosfop3(run);
  double x[] = {2}, limits[] = {1.5};
  nlp.n = 1;
  nlp.x = x;
  nlp.f = 3;
  nlp.phase = -1;
  run.limit.kind = 1;  // Wald lower
  run.limit.alpha = 0.05;
  run.limit.f = 3.5;
  semra::cosfoes(&nlp, -12, limits);
  semra::cosfoes(&nlp, 0, nullptr);
  end_step();
  const host::DataSet* ds = store().find("OE");
  ASSERT_NE(ds, nullptr);
  // _TYPE_ _NAME_ _RHS_ _ITER_ _ALPHA_ a.
  ASSERT_EQ(ds->nvars(), 6u);
  ASSERT_GE(ds->nobs(), 2u);
  EXPECT_EQ(std::string(ds->chr(0, 0)).substr(0, 7), "WALD_CL");
  EXPECT_EQ(std::string(ds->chr(0, 1)).substr(0, 5), "LOWER");
  EXPECT_EQ(ds->num(0, 4), 0.05);
  EXPECT_EQ(ds->num(0, 2), 3.5);
  EXPECT_EQ(ds->num(0, 5), 1.5);
  EXPECT_EQ(std::string(ds->chr(1, 0)).substr(0, 5), "PARMS");
  EXPECT_TRUE(qor_is_missing(ds->num(1, 4)));
}

}  // namespace
}  // namespace qor::test
