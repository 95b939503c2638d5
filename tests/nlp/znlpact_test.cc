// The active set under bounds and linear constraints when constraints that
// are active at the optimum are linearly dependent on the others: the
// dependent one is deferred (npendbc / npendlc, listed after the active
// ones), the techniques reach the optimum of the reference
// (tests/reference/nlp_hs_degenerate.R: quadprog or the published optimum)
// with its multipliers over the independent active set, and the result
// tables list what was deferred.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "nlp/znlpact.h"
#include "nlp/znlpt.h"
#include "tests/lib/test_host.h"
#include "tests/nlp/band_qp.h"
#include "tests/nlp/nlp_harness.h"
#include "tests/nlp/nlp_listing.h"

namespace {

using nlp_test::Harness;
using nlp_test::Objective;

constexpr double kInf = 1.7976931348623157e308;

// f = c0 - d'x + 0.5 x'Dx under A x >= b (the first neq rows equalities)
// and bounds.
struct Qp {
  std::string name;
  int n;
  std::vector<double> x0, lb, ub;
  std::vector<std::vector<double>> D, A;
  std::vector<double> d, b;
  double c0;
  int neq;
  // What the active set defers at the optimum: rows, and parameters whose
  // bound is deferred.
  std::vector<int> pend_rows, pend_bounds;
};

std::vector<Qp> problems() {
  std::vector<Qp> v;
  // HS76 with row 3 = row 0 + e3, active at the optimum with row 0 and the
  // bound x3 >= 0.
  v.push_back({"HS76D", 4, {0.5, 0.5, 0.5, 0.5}, {0, 0, 0, 0}, {kInf, kInf, kInf, kInf},
               {{2, 0, -1, 0}, {0, 1, 0, 0}, {-1, 0, 2, 1}, {0, 0, 1, 1}},
               {{-1, -2, -1, -1}, {-3, -1, -2, 1}, {0, 1, 4, 0}, {-1, -2, 0, -1}},
               {1, 3, -1, 1}, {-5, -4, 1.5, -5}, 0, 0, {3}, {}});
  // HS53 with a fourth equality, the sum of the first two.
  v.push_back({"HS53D", 5, {2, 2, 2, 2, 2}, std::vector<double>(5, -10), std::vector<double>(5, 10),
               {{2, -2, 0, 0, 0}, {-2, 4, 2, 0, 0}, {0, 2, 2, 0, 0}, {0, 0, 0, 2, 0}, {0, 0, 0, 0, 2}},
               {{1, 3, 0, 0, 0}, {0, 0, 1, 1, -2}, {0, 1, 0, 0, -1}, {1, 3, 1, 1, -2}},
               {0, 4, 4, 2, 2}, {0, 0, 0, 0}, 6, 4, {3}, {}});
  // The bound x2 >= 0 and the row 3 x2 >= 0 coincide: the row waits behind
  // the bound.
  v.push_back({"BNDROW", 2, {0.5, 0.5}, {-kInf, 0}, {kInf, kInf}, {{2, 0}, {0, 2}}, {{0, 3}}, {2, -2}, {0}, 2, 0,
               {0}, {}});
  // The same bound and row from (0.5, 0) toward the interior optimum (1, 1):
  // the bound is released at the start, the row waiting behind it joins and
  // is released in turn.
  v.push_back({"BNDREL", 2, {0.5, 0}, {-kInf, 0}, {kInf, kInf}, {{2, 0}, {0, 2}}, {{0, 3}}, {2, 2}, {0}, 2, 0,
               {}, {}});
  // Two equalities fix (1, 0); the bound x2 >= 0 there is dependent on them.
  v.push_back({"EQBND", 2, {0.5, 0.5}, {-kInf, 0}, {kInf, kInf}, {{2, 0}, {0, 2}}, {{1, 1}, {1, -1}}, {6, -2},
               {1, 1}, 10, 2, {}, {1}});
  return v;
}

int qp_row(void* work, int row, double* out) {
  const Qp& q = *static_cast<const Qp*>(work);
  std::copy(q.A[row].begin(), q.A[row].end(), out);
  return 0;
}

struct Outcome {
  int code = 99;
  double f = 0, gmax = 1;  // gmax: the final projected gradient
  std::vector<double> x, row, lb, ub;  // multipliers (0 when inactive or deferred)
  std::vector<int> pend_rows, pend_bounds;
  std::string listing;
};

// Runs the driver on q with technique tech; with print, the result tables
// (level 3) are written to the listing afterwards.
// QUADAS with the Hessian given sparse (variant 1), as a technique code of
// these tests.
constexpr int kSparseQuadas = -16;

Outcome run(int tech, const Qp& q, bool print = false) {
  Outcome out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    Objective o;
    o.n = q.n;
    o.value = [&q](const double* x, double* f) {
      double s = q.c0;
      for (int i = 0; i < q.n; ++i) {
        s -= q.d[i] * x[i];
        for (int j = 0; j < q.n; ++j) s += 0.5 * x[i] * q.D[i][j] * x[j];
      }
      *f = s;
      return true;
    };
    o.gradient = [&q](const double* x, double* g) {
      for (int i = 0; i < q.n; ++i) {
        g[i] = -q.d[i];
        for (int j = 0; j < q.n; ++j) g[i] += q.D[i][j] * x[j];
      }
    };
    Harness h(o);
    NlpProblem* p = h.p();
    p->tech = tech == kSparseQuadas ? kNlpQuadas : tech;
    if (tech == kNlpCongra) p->update = 1;
    // The sparse form: the lower triangle of D by columns, the linear term
    // -d (the constant comes from the one evaluation at the start).
    std::vector<int32_t> qrows, qcols(1, 0);
    std::vector<double> qlin(q.d);
    for (double& v : qlin) v = -v;
    if (tech == kSparseQuadas) {
      for (int c = 0; c < q.n; ++c) {
        for (int r = c; r < q.n; ++r)
          if (q.D[r][c] != 0.0) p->hess[qrows.size()] = q.D[r][c], qrows.push_back(r);
        qcols.push_back(static_cast<int32_t>(qrows.size()));
      }
      p->version = 1, p->feasmode = 2;  // as the option routine sets them
      p->qnnz = static_cast<int>(qrows.size()), p->qnidx = q.n + 1;
      p->qidx1 = qrows.data(), p->qidx2 = qcols.data(), p->qlin = qlin.data();
    }
    p->maxiter = 200, p->maxfunc = 2000, p->maxtime = kInf;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8, p->lcsingular = 1e-8;
    p->termfn = &znlptrm;
    const int n = q.n, m = static_cast<int>(q.A.size());
    p->bounds = 1;
    for (int i = 0; i < n; ++i) p->lower[i] = q.lb[i], p->upper[i] = q.ub[i];
    std::vector<double> lag(n + m, 0.0), rhs(q.b), row(n);
    std::vector<int32_t> act(n + m, 0);
    p->lincon = 1, p->nlc = m, p->nlceq = q.neq;
    p->lcrowfn = &qp_row, p->lswork = const_cast<Qp*>(&q);
    p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data(), p->lagmult = lag.data();
    h.set_x(q.x0);
    znlptins();
    out.code = znlpdrv(p, 1, 0, 0, 0);
    if (out.code == 0) out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.gmax = p->gmax;
    out.x.assign(p->x, p->x + n);
    out.row.assign(m, 0.0), out.lb.assign(n, 0.0), out.ub.assign(n, 0.0);
    const int nf = n - p->nactb;
    for (int k = 0; k < p->nactb; ++k) {
      const int i = p->freeidx[nf + k];
      (p->bstat[i] == -1 ? out.ub : out.lb)[i] = lag[k];
    }
    for (int k = 0; k < p->nactc; ++k) out.row[act[k]] = lag[p->nactb + k];
    for (int k = 0; k < p->npendlc; ++k) out.pend_rows.push_back(act[p->nactc + k]);
    // A deferred bound: status set, parameter still in the free segment.
    for (int k = 0; k < nf; ++k)
      if (p->bstat[p->freeidx[k]] != 0) out.pend_bounds.push_back(p->freeidx[k]);
    EXPECT_EQ(static_cast<int>(out.pend_bounds.size()), p->npendbc);
    if (print) {
      p->otb = nlp_test::manager(), p->print = 1;
      znlppre(p, 3, 0);
      p->otb = nullptr;
    }
    p->lagmult = nullptr, p->actlist = nullptr, p->lcrowfn = nullptr;
    p->qidx1 = p->qidx2 = nullptr, p->qlin = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited) << q.name;
  return out;
}

// The reference: "problem,kind" -> values by index.
const std::map<std::string, std::vector<double>>& reference() {
  static const auto ref = nlp_test::read_indexed_table(QOR_SOURCE_DIR "/tests/nlp/data/hs_degenerate.csv");
  return ref;
}

const char* tech_name(int tech) {
  switch (tech) {
    case kNlpNewrap: return "NEWRAP";
    case kNlpQuanew: return "QUANEW";
    case kNlpNrridg: return "NRRIDG";
    case kNlpQuadas: return "QUADAS";
    case kNlpCongra: return "CONGRA";
    case kNlpDbldog: return "DBLDOG";
    case kSparseQuadas: return "QUADASSPARSE";
    default: return "TRUREG";
  }
}

struct Case {
  int tech;
  Qp q;
};
void PrintTo(const Case& c, std::ostream* os) { *os << tech_name(c.tech) << "/" << c.q.name; }

class DegenerateTest : public qor::test::HostTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DegenerateTest, DefersTheDependentConstraintAndReachesTheReference) {
  const Case& c = GetParam();
  const Qp& q = c.q;
  const auto& ref = reference();
  const auto want = [&](const char* kind) { return ref.at(q.name + "," + kind); };
  const Outcome r = run(c.tech, q);
  EXPECT_GE(r.code, 1);
  EXPECT_LE(r.code, 10);
  const double fstar = want("f")[0];
  EXPECT_NEAR(r.f, fstar, 1e-6 * std::max(1.0, std::fabs(fstar)));
  const auto xs = want("x");
  for (int i = 0; i < q.n; ++i) EXPECT_NEAR(r.x[i], xs[i], 1e-4 * std::max(1.0, std::fabs(xs[i]))) << "x" << i;
  // Projected off the active bounds and rows, the final gradient vanishes
  // (no large-gradient warning).
  EXPECT_LT(r.gmax, 1e-4);
  EXPECT_EQ(r.pend_rows, q.pend_rows);
  EXPECT_EQ(r.pend_bounds, q.pend_bounds);
  auto check = [&](const char* kind, const std::vector<double>& got) {
    auto w = want(kind);
    w.resize(got.size(), 0.0);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], w[i], 1e-4 * std::max(1.0, std::fabs(w[i]))) << kind << " " << i;
  };
  check("row", r.row);
  check("lb", r.lb);
  check("ub", r.ub);
}

std::vector<Case> cases() {
  std::vector<Case> v;
  for (int t : {kNlpQuadas, kNlpNewrap, kNlpQuanew, kNlpTrureg, kNlpNrridg, kNlpDbldog, kNlpCongra})
    for (const auto& q : problems()) v.push_back({t, q});
  // The sparse variant needs a positive definite Hessian over the free
  // parameters (HS53's is singular).
  for (const auto& q : problems())
    if (q.name != "HS53D") v.push_back({kSparseQuadas, q});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Deferred, DegenerateTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(tech_name(info.param.tech)) + "_" + info.param.q.name;
});

class DeferredTables : public nlp_test::ListingTest {};

// The deferred constraint and the deferred bound are listed in their own
// tables after the run.
TEST_F(DeferredTables, ListTheDeferredRowAndBound) {
  const auto all = problems();
  run(kNlpQuadas, all[0], true);
  run(kNlpQuadas, all.back(), true);
  const std::string out = listing_.str();
  EXPECT_NE(out.find("Linearly Dependent Linear Constraints"), std::string::npos) << out;
  EXPECT_NE(out.find("Linearly Dependent Active Boundary Constraints"), std::string::npos) << out;
}

}  // namespace

// ---- the sparse quadratic technique under linear constraints ------------------

namespace {

// The banded quadratic of band_qp.h in 2,000 variables with its linear
// constraints, the first half's sum at most 400: that cap is dependent on
// the two quarter caps before it when both are active.
using nlp_test::band_hess;
using nlp_test::band_row;
struct BandLc : nlp_test::BandQp {
  BandLc() { add_constraints(0.8); }
};

struct BandRun {
  int code = 99;
  double f = 0;
  std::vector<double> x, row, bnd;  // multipliers: per row, per parameter (signed as the bound's)
  int npendlc = 0, nf = 0;
};

// x0: the start value of every parameter (0.3 is feasible, 0.5 puts each
// block's sum above its cap).
BandRun run_band(const BandLc& q, bool sparse, double x0 = 0.3) {
  BandRun out;
  qor::host::StepReport report;
  auto r = qor::host::run_step(report, [&]() -> int {
    const Objective o = q.objective();
    Harness h(o);
    NlpProblem* p = h.p();
    h.tag = const_cast<BandLc*>(&q);
    p->tech = kNlpQuadas;
    p->maxiter = 200, p->maxfunc = 2000, p->maxtime = kInf;
    p->absgconv = 1e-5, p->gconv = 1e-8, p->fconv = 2.220446049250313e-16;
    p->absconv = -1.3407807929943e154;
    p->singular = 1e-8, p->lceps = 1e-8, p->lcsingular = 1e-8;
    p->termfn = &znlptrm;
    p->bounds = 1;
    for (int i = 0; i < q.n; ++i) p->lower[i] = 0.0, p->upper[i] = 1.0;
    const int m = static_cast<int>(q.A.size());
    std::vector<double> lag(q.n + m, 0.0), rhs(q.b), row(q.n);
    std::vector<int32_t> act(q.n + m, 0);
    p->lincon = 1, p->nlc = m, p->nlceq = 1;
    p->lcrowfn = &band_row, p->lswork = const_cast<BandLc*>(&q);
    p->lcrhs = rhs.data(), p->lcrow = row.data(), p->actlist = act.data(), p->lagmult = lag.data();
    std::vector<int32_t> r1(q.rows.begin(), q.rows.end()), r2(q.colptr.begin(), q.colptr.end());
    std::vector<double> lin(q.lin);
    if (sparse) {
      // The variant with a sparse Hessian, and its feasibility mode as the
      // option routine sets it.
      p->version = 1, p->feasmode = 2;
      p->qnnz = static_cast<int>(r1.size()), p->qnidx = q.n + 1;
      p->qidx1 = r1.data(), p->qidx2 = r2.data(), p->qlin = lin.data();
      std::copy(q.vals.begin(), q.vals.end(), p->hess);
    } else {
      p->hessfn = &band_hess;
    }
    // From 0.3 a feasible start: every block sum 150, the balance 0.
    h.set_x(std::vector<double>(q.n, x0));
    znlptins();
    out.code = znlpdrv(p, 1, 0, 0, 0);
    if (out.code == 0) out.code = znlpdrv(p, 2, 0, 0, 0);
    out.f = p->f;
    out.x.assign(p->x, p->x + q.n);
    out.nf = p->nfcall;
    out.npendlc = p->npendlc;
    out.row.assign(m, 0.0), out.bnd.assign(q.n, 0.0);
    const int nfree = q.n - p->nactb;
    for (int k = 0; k < p->nactb; ++k) out.bnd[p->freeidx[nfree + k]] = lag[k];
    for (int k = 0; k < p->nactc; ++k) out.row[act[k]] = lag[p->nactb + k];
    if (sparse) std::copy(q.vals.begin(), q.vals.end(), p->hess);
    p->qidx1 = p->qidx2 = nullptr, p->qlin = nullptr;
    p->lagmult = nullptr, p->actlist = nullptr, p->lcrowfn = nullptr;
    return 0;
  });
  EXPECT_FALSE(r.exited);
  return out;
}

class SparseLinear : public qor::test::HostTest {};

// Both variants end at the same point with the same multipliers, and it
// satisfies the KKT conditions of the convex problem (sufficient for the
// optimum), computed here from the problem's data: feasible, g = sum of
// lambda_r a_r over the active rows plus the bound multipliers, lambda >= 0
// for the inequalities; the dependent row waits in the deferred list.
TEST_F(SparseLinear, AgreesWithTheDenseTechniqueOnTwoThousandVariables) {
  const BandLc q;
  const BandRun sp = run_band(q, true);
  const BandRun de = run_band(q, false);
  const int m = static_cast<int>(q.A.size());
  for (const BandRun* r : {&sp, &de}) {
    EXPECT_GE(r->code, 1);
    EXPECT_LE(r->code, 9);
    ASSERT_EQ(r->x.size(), 2000u);
    EXPECT_EQ(r->npendlc, 1);
    std::vector<double> g(q.n);
    q.mul(r->x.data(), g.data());
    for (int i = 0; i < q.n; ++i) g[i] += q.lin[i];
    for (int k = 0; k < m; ++k) {
      double ax = 0.0;
      for (int i = 0; i < q.n; ++i) ax += q.A[k][i] * r->x[i];
      if (k == 0) {
        EXPECT_NEAR(ax, q.b[k], 1e-8);
      } else {
        EXPECT_GE(ax, q.b[k] - 1e-8) << k;
        EXPECT_GE(r->row[k], -1e-9) << k;
      }
      if (r->row[k] != 0.0) {
        EXPECT_NEAR(ax, q.b[k], 1e-8) << k;
      }
      for (int i = 0; i < q.n; ++i) g[i] -= r->row[k] * q.A[k][i];
    }
    // The first three blocks press against their caps.
    for (int k = 1; k <= 3; ++k) EXPECT_GT(r->row[k], 1e-3) << k;
    for (int i = 0; i < q.n; ++i) {
      ASSERT_GE(r->x[i], 0.0);
      ASSERT_LE(r->x[i], 1.0);
      if (r->bnd[i] != 0.0) {
        EXPECT_GE(r->bnd[i], -1e-9) << i;
        EXPECT_TRUE(r->x[i] == 0.0 || r->x[i] == 1.0) << i;
        g[i] -= r->x[i] == 0.0 ? r->bnd[i] : -r->bnd[i];
      }
      EXPECT_NEAR(g[i], 0.0, 1e-7) << i;
    }
    EXPECT_EQ(r->x[500], 1.0);
    EXPECT_EQ(r->x[1500], 1.0);
  }
  EXPECT_NEAR(sp.f, de.f, 1e-10 * std::fabs(de.f));
  for (int i = 0; i < q.n; ++i) EXPECT_NEAR(sp.x[i], de.x[i], 1e-8) << i;
  for (int k = 0; k < m; ++k) EXPECT_NEAR(sp.row[k], de.row[k], 1e-7) << k;
  // The sparse variant evaluates the objective once and follows the model
  // (the driver's final evaluation is the second).
  EXPECT_LE(sp.nf, 2);
  // From 0.5 the three block caps are violated: the sparse variant finds
  // its start by its own pass over the rows and ends at the same optimum.
  const BandRun far = run_band(q, true, 0.5);
  EXPECT_GE(far.code, 1);
  EXPECT_LE(far.code, 9);
  EXPECT_NEAR(far.f, de.f, 1e-10 * std::fabs(de.f));
  for (int i = 0; i < q.n; ++i) EXPECT_NEAR(far.x[i], de.x[i], 1e-8) << i;
  for (int k = 0; k < m; ++k) EXPECT_NEAR(far.row[k], de.row[k], 1e-7) << k;
}

}  // namespace

// ---- rotation updates of a packed Cholesky factor ---------------------------------

namespace {

// Packed lower Cholesky factor of the symmetric A (dense, order k).
std::vector<double> llt(const std::vector<std::vector<double>>& A) {
  const int k = static_cast<int>(A.size());
  std::vector<double> L(static_cast<size_t>(k) * (k + 1) / 2 + k + 2, 0.0);
  auto el = [](int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; };
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = A[i][j];
      for (int c = 0; c < j; ++c) s -= L[el(i, c)] * L[el(j, c)];
      L[el(i, j)] = i == j ? std::sqrt(s) : s / L[el(j, j)];
    }
  return L;
}

std::vector<std::vector<double>> without(const std::vector<std::vector<double>>& A, int j) {
  std::vector<std::vector<double>> B;
  for (int r = 0; r < static_cast<int>(A.size()); ++r) {
    if (r == j) continue;
    std::vector<double> row;
    for (int c = 0; c < static_cast<int>(A.size()); ++c)
      if (c != j) row.push_back(A[r][c]);
    B.push_back(row);
  }
  return B;
}

// A 7 x 7 positive definite matrix: a diagonally dominant band with a
// dense last row.
std::vector<std::vector<double>> spd7() {
  std::vector<std::vector<double>> A(7, std::vector<double>(7, 0.0));
  for (int i = 0; i < 7; ++i) {
    A[i][i] = 6.0 + i;
    if (i + 1 < 7) A[i][i + 1] = A[i + 1][i] = -1.5 + 0.25 * i;
    A[6][i] = A[i][6] = i == 6 ? 9.0 : 0.5 * (i + 1) - 1.0;
  }
  return A;
}

// Deleting row and column j, or inserting them again, gives the factor of
// the smaller or larger matrix (at every position, the first and last
// included); an insertion that makes the matrix indefinite is refused.
TEST(FactorUpdate, DeleteAndInsertMatchAFreshFactor) {
  const auto A = spd7();
  const int k = 7;
  for (int j = 0; j < k; ++j) {
    const auto B = without(A, j);
    std::vector<double> L = llt(A);
    nlp::llt_delete(k, j, L.data());
    const std::vector<double> want = llt(B);
    for (size_t e = 0; e < static_cast<size_t>(k - 1) * k / 2; ++e) EXPECT_NEAR(L[e], want[e], 1e-13) << j << " " << e;
    std::vector<double> M = llt(B), h1, h2;
    for (int c = 0; c < k; ++c)
      if (c != j) (c < j ? h1 : h2).push_back(A[j][c]);
    ASSERT_TRUE(nlp::llt_insert(k - 1, j, M.data(), h1.data(), h2.data(), A[j][j], 1e-12)) << j;
    const std::vector<double> full = llt(A);
    for (size_t e = 0; e < static_cast<size_t>(k) * (k + 1) / 2; ++e) EXPECT_NEAR(M[e], full[e], 1e-13) << j << " " << e;
  }
  // A diagonal too small for the couplings.
  const auto B = without(A, 6);
  std::vector<double> M = llt(B), h1(A[6].begin(), A[6].begin() + 6);
  EXPECT_FALSE(nlp::llt_insert(6, 6, M.data(), h1.data(), nullptr, 0.1, 1e-12));
  // Inside: the downdate of the rows after it fails.
  std::vector<std::vector<double>> C = spd7();
  for (int c = 0; c < 7; ++c)
    if (c != 2) C[2][c] = C[c][2] = 0.0;
  C[2][6] = C[6][2] = 9.5, C[2][2] = 10.0;  // 10 * 9 < 9.5^2
  const auto D = without(C, 2);
  std::vector<double> N = llt(D);
  std::vector<double> g1{0.0, 0.0}, g2{0.0, 0.0, 0.0, 9.5};
  EXPECT_FALSE(nlp::llt_insert(6, 2, N.data(), g1.data(), g2.data(), 10.0, 1e-12));
}

}  // namespace
