// Type 2 and Type 3 hypothesis rows of fixed effects, scored by the sums of
// squares they give, SS = (L b)' (L G L')^- (L b), on the two-way layout with
// an empty cell and a covariate that LMF's tests use (tests/lmf/
// lmf_frame_test.cc): the numbers are car::Anova's (tests/reference/
// remla_hyp.R), the same that LMF's Type II and Type III tables are held
// to. The design comes from the classification library's level registry,
// as the REMLA fixed-effect model's does.
#include "classlib/zlevhyp.h"

#include <cmath>
#include <string>
#include <vector>

#include "frame/services.h"
#include "tests/classlib/levfixture.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

const std::vector<double> kA = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3};
const std::vector<double> kB = {1, 1, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1};
const std::vector<double> kX = {2.1, 3.4, 1.7, 4.2, 5.0, 2.8, 3.3, 4.1, 1.9, 2.6, 3.8, 4.4, 2.2, 3.1, 5.3, 1.5};
const std::vector<double> kY = {10.2, 12.5, 9.8, 14.1, 15.3, 11.7, 13.0, 15.2,
                                10.4, 11.9, 14.6, 16.8, 12.1, 13.7, 18.2, 10.9};

// tests/reference/remla_hyp.R, in model order A, B, A*B, x: DF and SS.
struct Want {
  int df;
  double ss;
};
const Want kType2EmptyCell[] = {{2, 8.2028419743877894}, {1, 0.25463506412788894}, {1, 0.19267629469349079},
                                {1, 72.912896230125284}};
const Want kType3Complete[] = {{1, 1.22105171583474}, {1, 0.25595214236132435}, {1, 0.15745136532459025},
                               {1, 34.938406660050738}};
const Want kType2Complete[] = {{1, 1.5381281292662239}, {1, 0.29901622949974949}, {1, 0.15745136532459025},
                               {1, 34.938406660050738}};

class Rmllevs : public qor::test::RegistryTest {
 protected:
  // Commits the layout (without A = 3 when complete), binds the model
  // Intercept A B A*B x and forms X'X, X'y, G, b and the general form G X'X.
  void Fit(bool complete, std::vector<qor::test::EffSpec> effects = {}) {
    std::vector<double> a, b, x, y;
    for (size_t i = 0; i < kA.size(); ++i) {
      if (complete && kA[i] == 3) continue;
      a.push_back(kA[i]), b.push_back(kB[i]), x.push_back(kX[i] * xScale_), y.push_back(kY[i]);
    }
    std::vector<double> z(x.size());
    for (size_t i = 0; i < x.size(); ++i) z[i] = 2 * x[i];
    commit("H", {N("A", a), N("B", b), N("x", x), N("y", y), N("z", z)});
    Procedure({3, 5}, {1, 2});
    if (effects.empty())
      effects = {Effect({}, {0}, {}, "A"), Effect({}, {1}, {}, "B"), Effect({}, {0, 1}, {}, "A*B"),
                 Effect({0}, {}, {}, "x")};
    Bind("h", effects, 4, kLevRaw);
    ASSERT_EQ(zlevrgi(&reg_), 0);
    p_ = model_.n_columns;
    xtx_.assign(p_, std::vector<double>(p_, 0.0));
    xty_.assign(p_, 0.0);
    double yv = 0, w = 0, f = 0;
    std::vector<double> row(p_);
    reg_.get_init(&reg_);
    while (reg_.get_next(&reg_) != 0) {
      if (zlevrgd(&reg_, &yv, &w, &f) != 0) continue;
      zlevrgx(&reg_, nullptr, nullptr, row.data());
      for (int r = 0; r < p_; ++r) {
        xty_[r] += row[r] * yv;
        for (int c = 0; c < p_; ++c) xtx_[r][c] += row[r] * row[c];
      }
    }
    // G: a generalised inverse of X'X by sweeping, aliased rows and columns zero.
    std::vector<double> packed = Packed();
    std::string status(p_, '0');
    std::vector<double> work(p_);
    for (int k = 0; k < p_; ++k)
      if (zsweep(packed.data(), k, p_, status.data(), work.data(), 1e-9 * xtx_[k][k]) == 0)
        for (int i = 0; i < p_; ++i) packed[i >= k ? i * (i + 1) / 2 + k : k * (k + 1) / 2 + i] = 0.0;
    g_.assign(p_, std::vector<double>(p_, 0.0));
    h_.assign(p_, std::vector<double>(p_, 0.0));
    b_.assign(p_, 0.0);
    for (int r = 0; r < p_; ++r)
      for (int c = 0; c < p_; ++c) g_[r][c] = packed[r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r];
    for (int r = 0; r < p_; ++r)
      for (int c = 0; c < p_; ++c) {
        for (int k = 0; k < p_; ++k) h_[r][c] += g_[r][k] * xtx_[k][c];
        b_[r] += g_[r][c] * xty_[c];
      }
  }
  std::vector<double> Packed() const {
    std::vector<double> packed(p_ * (p_ + 1) / 2);
    for (int r = 0; r < p_; ++r)
      for (int c = 0; c <= r; ++c) packed[r * (r + 1) / 2 + c] = xtx_[r][c];
    return packed;
  }
  Matrix Rows(const RmlHypRows* r) const {
    Matrix l;
    for (int i = 0; r != nullptr && i < r->k; ++i) l.emplace_back(r->rows + i * p_, r->rows + (i + 1) * p_);
    return l;
  }
  // (Lb)' (L G L')^-1 (Lb) by sweeping the bordered matrix [L G L', Lb; b'L', 0].
  double SS(const Matrix& l) const {
    const int m = static_cast<int>(l.size());
    if (m == 0) return 0.0;
    std::vector<double> lb(m, 0.0), v((m + 1) * (m + 2) / 2, 0.0);
    Matrix lg(m, std::vector<double>(p_, 0.0));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < p_; ++j) {
        lb[i] += l[i][j] * b_[j];
        for (int k = 0; k < p_; ++k) lg[i][j] += l[i][k] * g_[k][j];
      }
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int k = 0; k < p_; ++k) s += lg[i][k] * l[j][k];
        v[i * (i + 1) / 2 + j] = s;
      }
      v[m * (m + 1) / 2 + i] = lb[i];
    }
    std::string status(m + 1, '0');
    std::vector<double> work(m + 1);
    for (int k = 0; k < m; ++k) zsweep(v.data(), k, m + 1, status.data(), work.data(), 1e-12 * (1 + v[k * (k + 1) / 2 + k]));
    return -v[m * (m + 1) / 2 + m];
  }
  // Type 2 rows of every effect in one bracketed sequence.
  // With sized, each adjusted diagonal is judged against its column's
  // diagonal in X'X.
  std::vector<Matrix> Type2(bool sized = false) {
    std::vector<double> matrix = Packed();
    std::vector<int16_t> active(p_, 0);
    std::vector<double> size(p_);
    for (int i = 0; i < p_; ++i) size[i] = xtx_[i][i];
    RmlHypWork w{&model_, matrix.data(), active.data(), 1e-9, nullptr, nullptr, sized ? size.data() : nullptr};
    EXPECT_EQ(rmllevs(2, -1, &w, pool_), nullptr);
    std::vector<Matrix> out;
    for (int e = 0; e < model_.n_effects; ++e) out.push_back(Rows(rmllevs(2, e, &w, pool_)));
    EXPECT_EQ(rmllevs(2, model_.n_effects, &w, pool_), nullptr);
    EXPECT_EQ(w.sweepState, nullptr);
    return out;
  }
  Matrix Type3(int e) {
    std::vector<double> matrix;
    for (const auto& r : h_) matrix.insert(matrix.end(), r.begin(), r.end());
    std::vector<int16_t> active(p_);
    for (int r = 0; r < p_; ++r) active[r] = h_[r][r] != 0.0 ? 1 : 0;
    RmlHypWork w{&model_, matrix.data(), active.data(), 1e-8, nullptr, nullptr, nullptr};
    return Rows(rmllevs(3, e, &w, pool_));
  }
  void Expect(const Matrix& l, const Want& want, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(static_cast<int>(l.size()), want.df);
    EXPECT_NEAR(SS(l), want.ss, 1e-9 * (1 + want.ss));
  }

  int p_ = 0;
  double xScale_ = 1;
  Matrix xtx_, g_, h_;
  std::vector<double> xty_, b_;
};

TEST_F(Rmllevs, TypeTwoRowsGiveCarAnovaWithAnEmptyCell) {
  Fit(false);
  const std::vector<Matrix> rows = Type2();
  const char* names[] = {"A", "B", "A*B", "x"};
  for (int e = 1; e <= 4; ++e) Expect(rows[e], kType2EmptyCell[e - 1], names[e - 1]);
}

TEST_F(Rmllevs, TypeTwoAndThreeRowsGiveCarAnovaWithoutEmptyCells) {
  Fit(true);
  const std::vector<Matrix> rows = Type2();
  const char* names[] = {"A", "B", "A*B", "x"};
  for (int e = 1; e <= 4; ++e) {
    Expect(rows[e], kType2Complete[e - 1], names[e - 1]);
    Expect(Type3(e), kType3Complete[e - 1], names[e - 1]);
  }
}

// The covariate in other units (its adjusted diagonal near 1e-15 at x times
// 1e-8, far below the tolerance): judged against its own diagonal, x keeps
// its Type 2 row, and every effect its df and sum of squares, which do not
// depend on x's units; with the tolerance taken absolutely x had none.
TEST_F(Rmllevs, TypeTwoRowsDoNotDependOnTheCovariatesUnits) {
  xScale_ = 1e-8;
  Fit(false);
  const char* names[] = {"A", "B", "A*B", "x"};
  const std::vector<Matrix> rows = Type2(true);
  for (int e = 1; e <= 4; ++e) Expect(rows[e], kType2EmptyCell[e - 1], names[e - 1]);
  EXPECT_EQ(Type2()[4].size(), 0u);  // the absolute tolerance loses x
}

// The intercept-only model: the Type 2 row of the intercept is the unit row.
// An effect aliased with an earlier one (z = 2x) has no Type 2 row.
TEST_F(Rmllevs, UnitRowOfTheInterceptAndNoRowForAnAliasedEffect) {
  Fit(false, {Effect({0}, {}, {}, "x"), Effect({1}, {}, {}, "z")});
  const std::vector<Matrix> rows = Type2();
  ASSERT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(rows[0][0], (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(rows[1].size(), 0u);  // x adjusted for z and z for x: nothing is left
  EXPECT_EQ(rows[2].size(), 0u);
  std::vector<double> matrix = Packed();
  std::vector<int16_t> active(p_, 0);
  RmlHypWork w{&model_, matrix.data(), active.data(), 1e-9, nullptr, nullptr, nullptr};
  rmllevs(2, -1, &w, pool_);
  const RmlHypRows* none = rmllevs(2, 2, &w, pool_);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->k, 0);
  EXPECT_EQ(none->rows, nullptr);
  rmllevs(2, 3, &w, pool_);
}

}  // namespace
