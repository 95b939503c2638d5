// The sparse symmetric factorisation package against dense computations on
// the same matrices: the mixed-model coefficient matrix of a crossed design
// (two crossed random factors, an intercept, two covariates and a class
// effect), an indefinite matrix and an unsymmetric one on the same pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "host/exit.h"
#include "tests/lib/test_host.h"
#include "remla/rmlsparse.h"

namespace {

using Dense = std::vector<std::vector<double>>;

// A matrix in the package's storage with its ordering and factor pattern.
struct Sparse {
  int32_t n = 0;
  std::vector<int32_t> ind, perm, iperm, find;
  std::vector<double> a;  // symmetric values (or unsymmetric with unsym)
  bool unsym = false;
};

// The coefficient matrix [X Z]'[X Z] + diag(0, lambda) of nobs observations,
// each with a level of A (na levels) and of B (nb levels) drawn at random,
// an intercept, two covariates and a 3-level class effect.
std::map<std::pair<int, int>, double> crossed_design(int na, int nb, int nobs, double lambda, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> la(0, na - 1), lb(0, nb - 1), lc(0, 2);
  std::normal_distribution<double> nx(0, 1);
  std::map<std::pair<int, int>, double> c;
  const int p = 5;
  for (int k = 0; k < nobs; ++k) {
    // At least one observation per level of A and of B.
    const int ia = k < na ? k : la(gen), ib = k < nb ? k : lb(gen);
    // The class effect has columns for its first two levels only, so that
    // X keeps full rank; column 4 is a second covariate.
    const int level = lc(gen);
    std::vector<std::pair<int, double>> row = {{0, 1.0}, {1, nx(gen)}, {4, nx(gen)}, {p + ia, 1.0},
                                               {p + na + ib, 1.0}};
    if (level < 2) row.push_back({2 + level, 1.0});
    for (auto [i, vi] : row)
      for (auto [j, vj] : row)
        if (i <= j) c[{i, j}] += vi * vj;
  }
  for (int j = p; j < p + na + nb; ++j) c[{j, j}] += lambda;
  return c;
}

// Builds the pattern and values from upper-triangle entries (row <= column)
// through the coordinate reader, then orders and factors symbolically.
Sparse make_sparse(int n, const std::map<std::pair<int, int>, double>& upper) {
  Sparse s;
  s.n = n;
  std::vector<int32_t> rows, cols;
  std::vector<double> vals;
  for (const auto& [rc, v] : upper) {
    rows.push_back(rc.second);  // triplets take row >= column
    cols.push_back(rc.first);
    vals.push_back(v);
  }
  int nnz = 0;
  for (const auto& [rc, v] : upper) nnz += rc.first != rc.second;
  s.ind.assign(static_cast<size_t>(n + 1 + nnz), 0);
  s.a.assign(static_cast<size_t>(n + 1 + nnz), 0.0);
  EXPECT_EQ(zslucon(2, 1, n, static_cast<int>(rows.size()), rows.data(), cols.data(), vals.data(), s.ind.data(),
                    s.a.data()),
            0);
  s.perm.assign(static_cast<size_t>(n), 0);
  s.iperm.assign(static_cast<size_t>(n), 0);
  std::vector<int32_t> deg(static_cast<size_t>(n)), head(static_cast<size_t>(n)), val, next;
  int32_t cap = 2 * static_cast<int32_t>(s.ind.size());
  for (;;) {
    int32_t c = cap;
    val.assign(static_cast<size_t>(c), 0);
    next.assign(static_cast<size_t>(c), 0);
    if (zslumdg(n, &c, s.ind.data(), s.perm.data(), s.iperm.data(), deg.data(), head.data(), val.data(),
                next.data(), 0) == 0) {
      cap = c;
      break;
    }
    cap *= 2;
  }
  s.find.assign(static_cast<size_t>(cap), 0);
  int32_t len = cap;
  EXPECT_EQ(zslussf(n, &len, s.perm.data(), s.iperm.data(), deg.data(), head.data(), val.data(), next.data(),
                    s.find.data()),
            0);
  s.find.resize(static_cast<size_t>(len));
  return s;
}

Dense to_dense(int n, const std::map<std::pair<int, int>, double>& upper) {
  Dense d(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0.0));
  for (const auto& [rc, v] : upper) d[rc.first][rc.second] = d[rc.second][rc.first] = v;
  return d;
}

// Dense reference: Gauss-Jordan inverse with partial pivoting, and the log
// of the absolute determinant.
Dense inverse(Dense a, double* logAbsDet = nullptr) {
  const size_t n = a.size();
  Dense inv(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1;
  double ld = 0;
  for (size_t k = 0; k < n; ++k) {
    size_t piv = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i][k]) > std::fabs(a[piv][k])) piv = i;
    std::swap(a[k], a[piv]);
    std::swap(inv[k], inv[piv]);
    const double d = a[k][k];
    ld += std::log(std::fabs(d));
    for (size_t j = 0; j < n; ++j) {
      a[k][j] /= d;
      inv[k][j] /= d;
    }
    for (size_t i = 0; i < n; ++i) {
      if (i == k || a[i][k] == 0) continue;
      const double m = a[i][k];
      for (size_t j = 0; j < n; ++j) {
        a[i][j] -= m * a[k][j];
        inv[i][j] -= m * inv[k][j];
      }
    }
  }
  if (logAbsDet != nullptr) *logAbsDet = ld;
  return inv;
}

std::vector<double> times(const Dense& a, const std::vector<double>& x) {
  std::vector<double> y(a.size(), 0.0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a.size(); ++j) y[i] += a[i][j] * x[j];
  return y;
}

// The symmetric factor of s (tolerance tol): values and return code.
std::vector<double> factor(Sparse& s, int32_t* code, double tol = 1e-12) {
  std::vector<double> f(s.find.size(), 0.0), work(static_cast<size_t>(s.n));
  std::vector<int32_t> cursor(static_cast<size_t>(s.n));
  *code = zslusn2(1, s.n, tol, s.ind.data(), s.find.data(), s.iperm.data(), cursor.data(), s.a.data(), f.data(),
                  work.data());
  return f;
}

// Element (i, j) (input numbering) of a matrix held on the factor's pattern
// (step numbering), or nan when it is not on the pattern.
double on_pattern(const Sparse& s, const std::vector<double>& z, int i, int j) {
  int si = s.iperm[static_cast<size_t>(i)], sj = s.iperm[static_cast<size_t>(j)];
  if (si == sj) return z[static_cast<size_t>(si)];
  if (si > sj) std::swap(si, sj);
  for (int32_t p = s.find[static_cast<size_t>(si)]; p < s.find[static_cast<size_t>(si) + 1]; ++p)
    if (s.find[static_cast<size_t>(p)] == sj) return z[static_cast<size_t>(p)];
  return std::nan("");
}

constexpr int kNa = 12, kNb = 7, kP = 5, kN = kP + kNa + kNb;

class CrossedSmall : public ::testing::Test {
 protected:
  void SetUp() override {
    upper = crossed_design(kNa, kNb, 60, 0.7, 11);
    s = make_sparse(kN, upper);
    dense = to_dense(kN, upper);
    inv = inverse(dense, &logdet);
  }
  std::map<std::pair<int, int>, double> upper;
  Sparse s;
  Dense dense, inv;
  double logdet = 0;
};

TEST_F(CrossedSmall, OrderingAndBothSymbolicFactorisationsAgree) {
  std::vector<bool> seen(kN, false);
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(s.perm[static_cast<size_t>(s.iperm[static_cast<size_t>(i)])], i);
    seen[static_cast<size_t>(s.perm[static_cast<size_t>(i)])] = true;
  }
  for (bool b : seen) EXPECT_TRUE(b);
  // The direct row-merge pattern for the same order is the same pattern.
  std::vector<int32_t> iperm2(kN), work(kN), find2(s.find.size() + 50);
  int32_t len = static_cast<int32_t>(find2.size());
  ASSERT_EQ(zslusfp(kN, &len, s.ind.data(), s.perm.data(), iperm2.data(), work.data(), find2.data()), 0);
  find2.resize(static_cast<size_t>(len));
  EXPECT_EQ(find2, s.find);
  EXPECT_EQ(iperm2, s.iperm);
  // Too short an index array is reported.
  len = static_cast<int32_t>(s.find.size()) - 1;
  EXPECT_EQ(zslusfp(kN, &len, s.ind.data(), s.perm.data(), iperm2.data(), work.data(), find2.data()), 1);
  // Every factor row holds the pattern of the input row, in step numbers,
  // ascending.
  for (int s0 = 0; s0 < kN; ++s0)
    for (int32_t p = s.find[static_cast<size_t>(s0)] + 1; p < s.find[static_cast<size_t>(s0) + 1]; ++p)
      EXPECT_LT(s.find[static_cast<size_t>(p) - 1], s.find[static_cast<size_t>(p)]);
  const std::vector<double> steps(s.find.begin(), s.find.end());
  for (const auto& [rc, v] : upper) {
    if (rc.first == rc.second) continue;
    EXPECT_FALSE(std::isnan(on_pattern(s, steps, rc.first, rc.second)));
  }
  // A given order is kept.
  std::vector<int32_t> perm(kN), ip(kN), deg(kN), head(kN), val(4000), next(4000);
  for (int i = 0; i < kN; ++i) perm[static_cast<size_t>(i)] = kN - 1 - i;
  int32_t cap = 4000;
  ASSERT_EQ(zslumdg(kN, &cap, s.ind.data(), perm.data(), ip.data(), deg.data(), head.data(), val.data(), next.data(), 1),
            0);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(ip[static_cast<size_t>(i)], kN - 1 - i);
  // Too little room for the lists: 1 for the initial lists, ~s for fill.
  cap = 10;
  EXPECT_EQ(zslumdg(kN, &cap, s.ind.data(), perm.data(), ip.data(), deg.data(), head.data(), val.data(), next.data(), 0),
            1);
  cap = static_cast<int32_t>(2 * (s.ind.size() - kN - 1) + 1);
  EXPECT_LT(zslumdg(kN, &cap, s.ind.data(), perm.data(), ip.data(), deg.data(), head.data(), val.data(), next.data(), 0),
            0);
}

TEST_F(CrossedSmall, CholeskySolveLogDeterminantAndProducts) {
  int32_t code = -1;
  std::vector<double> f = factor(s, &code);
  ASSERT_EQ(code, 0);
  // log|A| = -2 sum ln(1/U_ii).
  double ld = 0;
  for (int i = 0; i < kN; ++i) ld -= 2 * std::log(f[static_cast<size_t>(i)]);
  EXPECT_NEAR(ld, logdet, 1e-10);
  std::vector<double> b(kN);
  for (int i = 0; i < kN; ++i) b[static_cast<size_t>(i)] = std::sin(1.0 + i);
  b[3] = 0;  // a zero component of the right-hand side
  std::vector<double> x = b;
  zsluso2(kN, s.iperm.data(), s.find.data(), f.data(), x.data());
  const std::vector<double> ref = times(inv, b);
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(x[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-10) << i;
  // The ordering is unchanged by the solve's reordering.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(s.perm[static_cast<size_t>(s.iperm[static_cast<size_t>(i)])], i);
  // U'^-1 then U^-1 solves too; U then U' gives A b back.
  std::vector<double> y = b;
  zslumli(kN, s.perm.data(), s.find.data(), f.data(), y.data());
  zslumui(kN, s.perm.data(), s.find.data(), f.data(), y.data());
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(y[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-10);
  y = b;
  zslumuv(kN, s.perm.data(), s.find.data(), f.data(), y.data());
  zslumlv(kN, s.perm.data(), s.find.data(), f.data(), y.data());
  const std::vector<double> ab = times(dense, b);
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(y[static_cast<size_t>(i)], ab[static_cast<size_t>(i)], 1e-10);
  // Quadratic forms X'AX directly and through the factor, X two columns
  // of a row length of 3.
  std::vector<double> X(static_cast<size_t>(kN) * 3), q1(3), q2(3), work(kN);
  for (int i = 0; i < kN; ++i) {
    X[static_cast<size_t>(i) * 3] = b[static_cast<size_t>(i)];
    X[static_cast<size_t>(i) * 3 + 1] = std::cos(0.3 * i);
    X[static_cast<size_t>(i) * 3 + 2] = 99;
  }
  zsluqaf(kN, 2, 3, s.ind.data(), s.a.data(), X.data(), q1.data(), work.data());
  zsluqa2(kN, 2, 3, s.perm.data(), s.find.data(), f.data(), X.data(), q2.data(), work.data());
  for (int j = 0, k = 0; j < 2; ++j)
    for (int l = 0; l <= j; ++l, ++k) {
      std::vector<double> xl(kN), xj(kN);
      for (int i = 0; i < kN; ++i) {
        xl[static_cast<size_t>(i)] = X[static_cast<size_t>(i) * 3 + l];
        xj[static_cast<size_t>(i)] = X[static_cast<size_t>(i) * 3 + j];
      }
      const std::vector<double> axj = times(dense, xj);
      double r = 0;
      for (int i = 0; i < kN; ++i) r += xl[static_cast<size_t>(i)] * axj[static_cast<size_t>(i)];
      EXPECT_NEAR(q1[static_cast<size_t>(k)], r, 1e-9);
      EXPECT_NEAR(q2[static_cast<size_t>(k)], r, 1e-9);
    }
}

// Reverse mode seeded with the adjoint of log|A| gives the inverse (twice
// its off-diagonal elements) on the factor's pattern; forward mode gives the
// derivative of the factor along dA and, with the change of the seed, the
// derivative of the inverse, -A^-1 dA A^-1.
TEST_F(CrossedSmall, DerivativesOfTheFactorisation) {
  int32_t code = -1;
  const std::vector<double> f = factor(s, &code);
  ASSERT_EQ(code, 0);
  std::vector<double> z(f.size(), 0.0);
  for (int i = 0; i < kN; ++i) z[static_cast<size_t>(i)] = 2 * f[static_cast<size_t>(i)];
  zslud2(kN - 1, 1e-12, s.find.data(), f.data(), z.data());
  for (int i = 0; i < kN; ++i)
    for (int j = i; j < kN; ++j) {
      const double v = on_pattern(s, z, i, j);
      if (std::isnan(v)) continue;
      EXPECT_NEAR(v, (i == j ? 1 : 2) * inv[i][j], 1e-10) << i << "," << j;
    }
  // Direction: a change of one random-effect diagonal, one off-diagonal
  // entry and one fixed diagonal.
  Dense dA(kN, std::vector<double>(kN, 0.0));
  const int a1 = kP + 2, f0 = 1;
  int o1 = -1, o2 = -1;
  for (const auto& [rc, v] : upper)
    if (rc.first == 0 && rc.second == kP + 3) o1 = rc.first, o2 = rc.second;
  ASSERT_GE(o1, 0);
  dA[a1][a1] = 1.0;
  dA[f0][f0] = 0.5;
  dA[o1][o2] = dA[o2][o1] = -0.25;
  std::vector<double> dir(f.size(), 0.0), change(f.size(), 0.0);
  auto put = [&](int i, int j, double v) {
    int si = s.iperm[static_cast<size_t>(i)], sj = s.iperm[static_cast<size_t>(j)];
    if (si > sj) std::swap(si, sj);
    if (si == sj) {
      dir[static_cast<size_t>(si)] = v;
      return;
    }
    for (int32_t p = s.find[static_cast<size_t>(si)]; p < s.find[static_cast<size_t>(si) + 1]; ++p)
      if (s.find[static_cast<size_t>(p)] == sj) dir[static_cast<size_t>(p)] = v;
  };
  put(a1, a1, 1.0);
  put(f0, f0, 0.5);
  put(o1, o2, -0.25);
  zsludd2(kN, 1e-12, s.find.data(), f.data(), z.data(), dir.data(), change.data());
  // dir against central differences of the factor.
  const double h = 1e-6;
  auto shifted = [&](double t) {
    Sparse c = s;
    c.a[static_cast<size_t>(a1)] += t;
    c.a[static_cast<size_t>(f0)] += 0.5 * t;
    for (int32_t p = c.ind[static_cast<size_t>(o1)]; p < c.ind[static_cast<size_t>(o1) + 1]; ++p)
      if (c.ind[static_cast<size_t>(p)] == o2) c.a[static_cast<size_t>(p)] += -0.25 * t;
    int32_t rc = 0;
    return factor(c, &rc);
  };
  const std::vector<double> fp = shifted(h), fm = shifted(-h);
  for (size_t p = 0; p < f.size(); ++p) {
    if (p == static_cast<size_t>(kN)) continue;
    const bool diag = p < static_cast<size_t>(kN);
    const double num = diag ? (1 / fp[p] - 1 / fm[p]) / (2 * h) : (fp[p] - fm[p]) / (2 * h);
    EXPECT_NEAR(dir[p], num, 1e-6 * (1 + std::fabs(num))) << p;
  }
  // The change of the log-determinant seed, then the reverse sweep.
  for (int i = 0; i < kN; ++i)
    change[static_cast<size_t>(i)] -= 2 * dir[static_cast<size_t>(i)] * f[static_cast<size_t>(i)] * f[static_cast<size_t>(i)];
  zslud2(kN - 1, 1e-12, s.find.data(), f.data(), change.data());
  Dense t1(kN, std::vector<double>(kN, 0.0));
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j)
      for (int k = 0; k < kN; ++k) t1[i][j] += inv[i][k] * dA[k][j];
  for (int i = 0; i < kN; ++i)
    for (int j = i; j < kN; ++j) {
      const double v = on_pattern(s, change, i, j);
      if (std::isnan(v)) continue;
      double r = 0;
      for (int k = 0; k < kN; ++k) r -= t1[i][k] * inv[k][j];
      EXPECT_NEAR(v, (i == j ? 1 : 2) * r, 1e-9) << i << "," << j;
    }
}

// The masked factorisation solves the system of the rows kept; the LU
// factorisation solves unsymmetric values on the same pattern.
TEST_F(CrossedSmall, MaskedAndUnsymmetricFactorisations) {
  std::vector<int32_t> mask(kN), map(kN), cursor(kN);
  std::vector<int> kept;
  for (int i = 0, r = 0; i < kN; ++i) {
    const bool out = i == 3 || i == kP + 1 || i == kN - 1;
    mask[static_cast<size_t>(i)] = out ? -1 : r++;
    if (!out) kept.push_back(i);
  }
  std::vector<double> f(s.find.size()), work(kN);
  ASSERT_EQ(zslusn3(1, mask.data(), map.data(), kN, 1e-12, s.ind.data(), s.find.data(), s.iperm.data(), cursor.data(),
                    s.a.data(), f.data(), work.data()),
            0);
  const int m = static_cast<int>(kept.size());
  Dense sub(static_cast<size_t>(m), std::vector<double>(static_cast<size_t>(m)));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) sub[i][j] = dense[kept[i]][kept[j]];
  std::vector<double> b(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) b[static_cast<size_t>(i)] = 1.0 / (1 + i);
  std::vector<double> x = b;
  zsluso3(kN, map.data(), s.find.data(), f.data(), x.data());
  const std::vector<double> ref = times(inverse(sub), b);
  for (int i = 0; i < m; ++i) EXPECT_NEAR(x[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-10);

  // Unsymmetric: the lower half of each off-diagonal pair scaled.
  const int32_t nnz = s.ind[kN] - s.ind[0];
  std::vector<double> au(static_cast<size_t>(kN + 1 + 2 * nnz));
  std::copy(s.a.begin(), s.a.end(), au.begin());
  Dense du = dense;
  for (int i = 0; i < kN; ++i)
    for (int32_t p = s.ind[static_cast<size_t>(i)]; p < s.ind[static_cast<size_t>(i) + 1]; ++p) {
      const int c = s.ind[static_cast<size_t>(p)];
      au[static_cast<size_t>(p + nnz)] = 0.5 * s.a[static_cast<size_t>(p)] + 0.01 * c;
      du[c][i] = au[static_cast<size_t>(p + nnz)];
    }
  const int32_t nf = s.find[kN] - s.find[0];
  std::vector<double> fu(static_cast<size_t>(kN + 1 + 2 * nf)), wl(kN), wu(kN);
  ASSERT_EQ(zslusnf(1, kN, 1e-12, s.ind.data(), s.find.data(), s.iperm.data(), cursor.data(), au.data(), fu.data(),
                    wl.data(), wu.data()),
            0);
  std::vector<double> bu(kN), xu(kN), r(kN);
  for (int i = 0; i < kN; ++i) bu[static_cast<size_t>(i)] = std::cos(2.0 * i);
  xu = bu;
  zslusos(kN, s.iperm.data(), s.find.data(), fu.data(), xu.data());
  const std::vector<double> refu = times(inverse(du), bu);
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(xu[static_cast<size_t>(i)], refu[static_cast<size_t>(i)], 1e-10);
  EXPECT_LT(zslures(kN, s.ind.data(), au.data(), xu.data(), bu.data(), r.data()), 1e-12);
  std::vector<double> y(kN);
  zslumul(nullptr, kN, s.ind.data(), au.data(), xu.data(), y.data());
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(y[static_cast<size_t>(i)], bu[static_cast<size_t>(i)], 1e-10);
}

// An indefinite matrix: the sign-flagged factorisation solves it, and its
// reverse and forward derivatives give the inverse and its derivative.
TEST(SparseIndefinite, SignFlaggedFactorSolveAndDerivatives) {
  auto upper = crossed_design(6, 4, 25, 0.9, 5);
  const int n = 5 + 6 + 4;
  for (int j = 5; j < 5 + 6; ++j) upper[{j, j}] -= 9.0;  // negative pivots
  Sparse s = make_sparse(n, upper);
  const Dense dense = to_dense(n, upper);
  double logdet = 0;
  const Dense inv = inverse(dense, &logdet);
  std::vector<double> f(s.find.size());
  std::vector<char> flags(static_cast<size_t>(n));
  const int32_t code =
      zslusn4(1, n, 1e-12, s.ind.data(), s.find.data(), s.iperm.data(), s.a.data(), f.data(), flags.data());
  EXPECT_LT(code, 0);
  double ld = 0;
  int negative = 0;
  for (int i = 0; i < n; ++i) {
    ld -= 2 * std::log(f[static_cast<size_t>(i)]);
    negative += flags[static_cast<size_t>(i)] == '1';
  }
  EXPECT_NEAR(ld, logdet, 1e-10);
  EXPECT_GT(negative, 0);
  std::vector<double> b(n), x(n);
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = 1 + 0.1 * i;
  x = b;
  zsluso4(n, s.iperm.data(), s.find.data(), f.data(), x.data(), flags.data());
  const std::vector<double> ref = times(inv, b);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-10);
  // log|det A| adjoint.
  std::vector<double> z(f.size(), 0.0);
  for (int i = 0; i < n; ++i) z[static_cast<size_t>(i)] = 2 * f[static_cast<size_t>(i)];
  zslud4(n - 1, 1e-12, s.find.data(), f.data(), z.data(), flags.data());
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      const double v = on_pattern(s, z, i, j);
      if (!std::isnan(v)) {
        EXPECT_NEAR(v, (i == j ? 1 : 2) * inv[i][j], 1e-10) << i << "," << j;
      }
    }
  // Forward mode along a change of one diagonal element.
  const int k = 7;
  std::vector<double> dir(f.size(), 0.0), change(f.size(), 0.0);
  dir[static_cast<size_t>(s.iperm[k])] = 1.0;
  zsludd4(n, 1e-12, s.find.data(), f.data(), z.data(), dir.data(), change.data(), flags.data());
  const double h = 1e-6;
  auto shifted = [&](double t) {
    Sparse c = s;
    c.a[k] += t;
    std::vector<double> g(c.find.size());
    std::vector<char> fl(static_cast<size_t>(n));
    zslusn4(1, n, 1e-12, c.ind.data(), c.find.data(), c.iperm.data(), c.a.data(), g.data(), fl.data());
    return g;
  };
  const std::vector<double> fp = shifted(h), fm = shifted(-h);
  for (size_t p = 0; p < f.size(); ++p) {
    if (p == static_cast<size_t>(n)) continue;
    const double num = p < static_cast<size_t>(n) ? (1 / fp[p] - 1 / fm[p]) / (2 * h) : (fp[p] - fm[p]) / (2 * h);
    EXPECT_NEAR(dir[p], num, 1e-6 * (1 + std::fabs(num))) << p;
  }
  for (int i = 0; i < n; ++i)
    change[static_cast<size_t>(i)] -= 2 * dir[static_cast<size_t>(i)] * f[static_cast<size_t>(i)] * f[static_cast<size_t>(i)];
  zslud4(n - 1, 1e-12, s.find.data(), f.data(), change.data(), flags.data());
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      const double v = on_pattern(s, change, i, j);
      if (!std::isnan(v)) {
        EXPECT_NEAR(v, -(i == j ? 1 : 2) * inv[i][k] * inv[k][j], 1e-9) << i << "," << j;
      }
    }
}

// Pivots at the tolerance fail and leave zero rows; the code tells which.
TEST(SparseCholesky, FailedPivotsAndTheirCodes) {
  struct Case {
    std::vector<double> diag;
    int32_t code;
    std::vector<double> solution;  // of A x = 1
  } cases[] = {
      {{4, 1e-3, 9}, 2, {0.25, 0, 1.0 / 9}},       // a pivot exactly at the tolerance fails
      {{4, 0, -9}, -3, {0.25, 0, 0}},              // negative after zero: the negative one
      {{-1, 0, 2}, -1, {0, 0, 0.5}},               // the first negative is kept
      {{1, 2, 4}, 0, {1, 0.5, 0.25}},
  };
  for (const Case& c : cases) {
    std::map<std::pair<int, int>, double> upper;
    for (int i = 0; i < 3; ++i) upper[{i, i}] = c.diag[static_cast<size_t>(i)];
    Sparse s;
    s.n = 3;
    s.ind = {4, 4, 4, 4};
    s.a = {c.diag[0], c.diag[1], c.diag[2], 0};
    std::vector<int32_t> deg(3), head(3), val(8), next(8);
    s.perm.resize(3);
    s.iperm.resize(3);
    int32_t cap = 8;
    ASSERT_EQ(zslumdg(3, &cap, s.ind.data(), s.perm.data(), s.iperm.data(), deg.data(), head.data(), val.data(),
                      next.data(), 0),
              0);
    EXPECT_EQ(cap, 7);  // 2n + 1: no fill
    EXPECT_EQ(s.perm, (std::vector<int32_t>{0, 1, 2}));
    s.find.assign(4, 0);
    int32_t len = 4;
    ASSERT_EQ(zslussf(3, &len, s.perm.data(), s.iperm.data(), deg.data(), head.data(), val.data(), next.data(),
                      s.find.data()),
              0);
    EXPECT_EQ(len, 4);
    int32_t code = 0;
    std::vector<double> f = factor(s, &code, 1e-3);
    EXPECT_EQ(code, c.code);
    std::vector<double> x = {1, 1, 1};
    zsluso2(3, s.iperm.data(), s.find.data(), f.data(), x.data());
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(x[static_cast<size_t>(i)], c.solution[static_cast<size_t>(i)]);
  }
}

// The relative pivot test: column 1 is column 0 plus a remainder of 1e-5 on
// a diagonal of 1e8 (less 1e-6 through column 2). The plain test keeps that
// pivot; tested against the column's diagonal (tolerance 1e-12) it fails,
// its row is zero and the solve is the generalised one over rows 0 and 2.
// Steps follow the ordering.
TEST(SparseCholesky, PivotsRelativeToTheirDiagonal) {
  Sparse s = make_sparse(3, {{{0, 0}, 1e8}, {{0, 1}, 1e8}, {{1, 1}, 1e8 + 1e-5}, {{1, 2}, 1.0}, {{2, 2}, 1e6}});
  auto step = [&](int i) { return static_cast<size_t>(s.iperm[static_cast<size_t>(i)]); };
  auto run = [&](const std::vector<double>& relTol, double tol, std::vector<double>* x) {
    std::vector<double> f(s.find.size(), 0.0), work(3);
    std::vector<int32_t> cursor(3);
    const int32_t code = zslusn2r(1, s.n, tol, relTol.data(), s.ind.data(), s.find.data(), s.iperm.data(),
                                  cursor.data(), s.a.data(), f.data(), work.data());
    if (x != nullptr) {
      *x = {1, 1, 1};
      zsluso2(3, s.iperm.data(), s.find.data(), f.data(), x->data());
    }
    return code;
  };
  int32_t plain = 0;
  factor(s, &plain);
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(run({0, 0, 0}, 1e-12, nullptr), 0);  // no relative rows: the plain test
  std::vector<double> only1(3, 0.0), but1(3, 1e-12);
  only1[step(1)] = 1e-12;
  but1[step(1)] = 0;
  EXPECT_EQ(run(but1, 1e-12, nullptr), 0);
  for (const std::vector<double>& relTol : {std::vector<double>(3, 1e-12), only1}) {
    std::vector<double> x;
    EXPECT_EQ(run(relTol, 1e-12, &x), static_cast<int32_t>(step(1)) + 1);
    EXPECT_NEAR(x[0], 1e-8, 1e-20);
    EXPECT_EQ(x[1], 0);
    EXPECT_DOUBLE_EQ(x[2], 1e-6);
  }
  // A diagonal below its relative tolerance (a column in small units) is
  // judged against its own size, as a large one is; only a zero diagonal is
  // tested against the tolerance itself.
  s = make_sparse(3, {{{0, 0}, 1e-13}, {{1, 1}, 4.0}, {{2, 2}, 1.0}});
  EXPECT_EQ(run({0, 0, 0}, 1e-15, nullptr), 0);
  std::vector<double> rel0(3, 0.0);
  rel0[step(0)] = 1e-12;
  EXPECT_EQ(run(rel0, 1e-15, nullptr), 0);
  s = make_sparse(3, {{{0, 0}, 0.0}, {{1, 1}, 4.0}, {{2, 2}, 1.0}});
  EXPECT_EQ(run(rel0, 1e-15, nullptr), static_cast<int32_t>(step(0)) + 1);
}

TEST(SparseCoordinates, ReaderCodes) {
  // rows >= columns; n = 3.
  struct Case {
    int32_t mode;
    std::vector<int32_t> rows, cols;
    std::vector<double> vals;
    int32_t code;
  } cases[] = {
      {2, {0, 1, 2, 2}, {0, 1, 2, 0}, {1, 2, 3, 4}, 0},
      {2, {0, 1, 2, 1}, {0, 1, 2, 2}, {1, 2, 3, 4}, 1},       // above the diagonal
      {0, {2, 2}, {0, 0}, {1, 1}, 2},                          // duplicate
      {2, {0, 1, 2, 2}, {0, 1, 2, 0}, {0, 2, 3, 4}, -1},      // zero diagonal of a non-empty row 0
      {1, {0, 1, 2, 1}, {0, 1, 2, 0}, {1, 2, 3, 4}, 3},       // not in the pattern {(0,2)}
      {1, {0, 1, 2}, {0, 1, 2}, {0, 2, 3}, -1},               // loading a zero diagonal
  };
  for (const Case& c : cases) {
    std::vector<int32_t> ind = {4, 5, 5, 5, 2};  // the pattern {(0,2)} for mode 1
    std::vector<double> a(8, 1.0);
    EXPECT_EQ(zslucon(c.mode, 1, 3, static_cast<int32_t>(c.rows.size()), c.rows.data(), c.cols.data(), c.vals.data(),
                      ind.data(), a.data()),
              c.code);
  }
  // Values in triplet order, sorted per row with both halves (kind 2).
  const std::vector<int32_t> rows = {3, 1, 2, 0, 1, 2, 3}, cols = {0, 0, 0, 0, 1, 2, 3};
  const std::vector<double> vals = {30, 10, 20, 1, 2, 3, 4};
  std::vector<int32_t> ind(5 + 3);
  std::vector<double> a(5 + 6);
  ASSERT_EQ(zslucon(2, 2, 4, 7, rows.data(), cols.data(), vals.data(), ind.data(), a.data()), 0);
  EXPECT_EQ(ind, (std::vector<int32_t>{5, 8, 8, 8, 8, 1, 2, 3}));
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3, 4, 3, 10, 20, 30, 10, 20, 30}));
}

TEST(SparseHelpers, PermuteAndSort) {
  std::vector<int32_t> p = {2, 0, 3, 1, 4};
  std::vector<double> b = {10, 11, 12, 13, 14}, g = b;
  permut(0, 5, p.data(), g.data());
  EXPECT_EQ(g, (std::vector<double>{12, 10, 13, 11, 14}));
  permut(1, 5, p.data(), g.data());
  EXPECT_EQ(g, b);
  EXPECT_EQ(p, (std::vector<int32_t>{2, 0, 3, 1, 4}));
  std::vector<int32_t> keys = {5, -1, 9, 3, 3, 0, 7};
  std::vector<double> vals = {5, -1, 9, 3, 3, 0, 7};
  lsort2(7, keys.data(), vals.data());
  EXPECT_EQ(keys, (std::vector<int32_t>{-1, 0, 3, 3, 5, 7, 9}));
  EXPECT_EQ(vals, (std::vector<double>{-1, 0, 3, 3, 5, 7, 9}));
}

// The coefficient matrix of a crossed design of order 10^4: the solve's
// residual and the inverse diagonal from the reverse sweep against solves
// with unit vectors.
TEST(SparseLarge, CrossedDesignOfOrderTenThousand) {
  const int na = 9800, nb = 195, n = kP + na + nb;
  const auto upper = crossed_design(na, nb, 40000, 0.5, 3);
  Sparse s = make_sparse(n, upper);
  int32_t code = -1;
  const std::vector<double> f = factor(s, &code);
  ASSERT_EQ(code, 0);
  std::vector<double> b(static_cast<size_t>(n)), x(static_cast<size_t>(n)), r(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = std::sin(0.01 * i) + 1;
  x = b;
  zsluso2(n, s.iperm.data(), s.find.data(), f.data(), x.data());
  // Residual through the matrix itself (unsymmetric form with equal halves).
  const int32_t nnz = s.ind[static_cast<size_t>(n)] - s.ind[0];
  std::vector<double> au(static_cast<size_t>(n + 1 + 2 * nnz));
  std::copy(s.a.begin(), s.a.end(), au.begin());
  std::copy(s.a.begin() + n + 1, s.a.end(), au.begin() + n + 1 + nnz);
  EXPECT_LT(zslures(n, s.ind.data(), au.data(), x.data(), b.data(), r.data()), 1e-8);  // entries up to 4e4
  std::vector<double> z(f.size(), 0.0);
  for (int i = 0; i < n; ++i) z[static_cast<size_t>(i)] = 2 * f[static_cast<size_t>(i)];
  zslud2(n - 1, 1e-12, s.find.data(), f.data(), z.data());
  for (int i : {0, 1, 4, kP + 17, n - 1}) {
    std::vector<double> e(static_cast<size_t>(n), 0.0);
    e[static_cast<size_t>(i)] = 1;
    zsluso2(n, s.iperm.data(), s.find.data(), f.data(), e.data());
    EXPECT_NEAR(z[static_cast<size_t>(s.iperm[static_cast<size_t>(i)])], e[static_cast<size_t>(i)], 1e-10);
  }
}

// Internal inconsistencies end the procedure: an ordering that is not a
// permutation (9999; n below 2 checks nothing) and, in the sign-flagged
// factorisation, a factor pattern without the fill (1012).
class SparseFailures : public qor::test::HostTest {};

TEST_F(SparseFailures, BadOrderingAndMissingFill) {
  for (const std::vector<int32_t>& bad : {std::vector<int32_t>{0, 0, 2}, std::vector<int32_t>{0, 5, 1}}) {
    for (int mode : {0, 1}) {
      std::vector<int32_t> p = bad;
      std::vector<double> b = {1, 2, 3};
      const auto ended = qor::host::catch_exit([&] { permut(mode, 3, p.data(), b.data()); });
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->code, 9999);
    }
  }
  std::vector<int32_t> one = {7};
  std::vector<double> b1 = {1};
  EXPECT_FALSE(qor::host::catch_exit([&] { permut(0, 1, one.data(), b1.data()); }).has_value());
  // Row 0 is coupled to rows 1 and 2; eliminating it fills (1, 2), which the
  // input pattern used as the factor's pattern lacks.
  const std::vector<int32_t> ind = {4, 6, 6, 6, 1, 2};
  const std::vector<int32_t> iperm = {0, 1, 2};
  const std::vector<double> a = {4, 3, 3, 0, 1, 1};
  std::vector<double> f(6);
  std::vector<char> flags(3);
  const auto ended = qor::host::catch_exit(
      [&] { zslusn4(1, 3, 1e-12, ind.data(), ind.data(), iperm.data(), a.data(), f.data(), flags.data()); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 1012);
}

}  // namespace
