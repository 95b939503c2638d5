// Hypothesis rows of zss, scored by the sums of squares they give on an
// unbalanced two-way layout (with and without an empty cell) against
// reductions and car::Anova type 3 (tests/reference/classlib.R).
#include "classlib/zss.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevmod.h"
#include "frame/services.h"
#include "tests/lib/test_host.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// The fixture of tests/reference/classlib.R: A level (0-2), B level (0-1), y.
struct Obs {
  int a, b;
  double y;
};
const std::vector<Obs> kEmptyCell = {{0, 0, 5.1}, {0, 0, 6.3}, {0, 1, 7.2}, {0, 1, 8.0}, {0, 1, 7.7},
                                     {1, 0, 4.0}, {1, 0, 4.6}, {1, 1, 6.1}, {1, 1, 8.3}, {1, 0, 6.6},
                                     {2, 0, 3.2}, {2, 0, 3.9}, {2, 0, 5.5}, {2, 0, 2.8}};

// Effects Intercept, A, B, A*B as LevEffect records (CLASS 0 = A, 1 = B).
struct Model {
  std::vector<int32_t> ia{0}, ib{1}, iab{0, 1};
  LevEffect e[4]{};
  int cells;
  explicit Model(int n_cells) : cells(n_cells) {
    e[1].n_class = e[1].n_crossed = 1;
    e[1].class_vars = ia.data();
    e[2].n_class = e[2].n_crossed = 1;
    e[2].class_vars = ib.data();
    e[3].n_class = e[3].n_crossed = 2;
    e[3].class_vars = iab.data();
    const int counts[4] = {1, 3, 2, n_cells};
    int first = 0;
    for (int k = 0; k < 4; ++k) {
      e[k].first_column = first;
      e[k].n_columns = counts[k];
      first += counts[k];
    }
  }
  int p() const { return 6 + cells; }
};

struct View : HypView {
  Model* model;
  std::vector<int16_t> flags;
  double tol = 1e-8;
  std::vector<HypEffectBlock> blocks;
};

int EffectNumberOf(const HypEffectBlock* b, int kind) {
  const auto* e = static_cast<const LevEffect*>(b->context);
  return kind == 0 ? e->n_columns : (kind == 1 ? e->first_column : -1);
}
int16_t* Flags(const HypView* v) { return const_cast<int16_t*>(static_cast<const View*>(v)->flags.data()); }
double Tol(const HypView* v) { return static_cast<const View*>(v)->tol; }
int ModelNumberOf(const HypView* v, int kind) {
  const auto* m = static_cast<const View*>(v)->model;
  return kind == 0 ? 4 : (kind == 1 ? m->p() : -1);
}
int ModelOption(const HypView*, int kind) { return kind == 2 ? 0 : -1; }
// 1 when effect i's CLASS variables properly include effect j's (the containment code's "contains").
int Contains(const HypView* v, int i, int j) {
  const auto* m = static_cast<const View*>(v)->model;
  const LevEffect &a = m->e[i], &b = m->e[j];
  if (a.n_class <= b.n_class) return 0;
  for (int k = 0; k < b.n_class; ++k)
    if (std::find(a.class_vars, a.class_vars + a.n_class, b.class_vars[k]) == a.class_vars + a.n_class) return 0;
  return 1;
}

// The fit of y on the non-full-rank design: G (generalised inverse of X'X by
// sweeping), the general form H = G X'X and b = G X'y.
struct Fit {
  int p;
  Matrix g, h;
  std::vector<double> b;
};

Fit FitModel(const std::vector<Obs>& data, const std::vector<std::pair<int, int>>& cells) {
  const int p = 6 + static_cast<int>(cells.size());
  Matrix x;
  std::vector<double> y;
  for (const Obs& o : data) {
    std::vector<double> row(p, 0.0);
    row[0] = 1;
    row[1 + o.a] = 1;
    row[4 + o.b] = 1;
    for (size_t c = 0; c < cells.size(); ++c)
      if (cells[c] == std::make_pair(o.a, o.b)) row[6 + c] = 1;
    x.push_back(row);
    y.push_back(o.y);
  }
  std::vector<double> packed(p * (p + 1) / 2, 0.0);
  Matrix xtx(p, std::vector<double>(p, 0.0));
  std::vector<double> xty(p, 0.0);
  for (size_t i = 0; i < x.size(); ++i)
    for (int r = 0; r < p; ++r) {
      xty[r] += x[i][r] * y[i];
      for (int c = 0; c < p; ++c) xtx[r][c] += x[i][r] * x[i][c];
    }
  for (int r = 0; r < p; ++r)
    for (int c = 0; c <= r; ++c) packed[r * (r + 1) / 2 + c] = xtx[r][c];
  std::string status(p, '0');
  std::vector<double> work(p);
  for (int k = 0; k < p; ++k) {
    const double d = xtx[k][k];
    if (zsweep(packed.data(), k, p, status.data(), work.data(), 1e-9 * d) == 0)
      for (int i = 0; i < p; ++i) packed[i >= k ? i * (i + 1) / 2 + k : k * (k + 1) / 2 + i] = 0.0;
  }
  Fit f{p, Matrix(p, std::vector<double>(p, 0.0)), Matrix(p, std::vector<double>(p, 0.0)), std::vector<double>(p, 0.0)};
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c) f.g[r][c] = packed[r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r];
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c) {
      for (int k = 0; k < p; ++k) f.h[r][c] += f.g[r][k] * xtx[k][c];
      f.b[r] += f.g[r][c] * xty[c];
    }
  return f;
}

// SS of the hypothesis L b = 0: (Lb)' (L G L')^- (Lb), the inverse by sweeping.
double HypothesisSS(const Fit& f, const Matrix& l) {
  const int m = static_cast<int>(l.size());
  if (m == 0) return 0.0;
  std::vector<double> lb(m, 0.0), v((m + 1) * (m + 2) / 2, 0.0);
  Matrix lg(m, std::vector<double>(f.p, 0.0));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < f.p; ++j) {
      lb[i] += l[i][j] * f.b[j];
      for (int k = 0; k < f.p; ++k) lg[i][j] += l[i][k] * f.g[k][j];
    }
  // Bordered matrix [L G L', Lb; b'L', 0]: sweeping the first m pivots leaves -SS in the corner.
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < f.p; ++k) s += lg[i][k] * l[j][k];
      v[i * (i + 1) / 2 + j] = s;
    }
    v[m * (m + 1) / 2 + i] = lb[i];
  }
  std::string status(m + 1, '0');
  std::vector<double> work(m + 1);
  for (int k = 0; k < m; ++k) zsweep(v.data(), k, m + 1, status.data(), work.data(), 1e-9 * (1 + v[k * (k + 1) / 2 + k]));
  return -v[m * (m + 1) / 2 + m];
}

// Points the view at the hypothesis rows (through ptrs, which the caller
// keeps alive) and at the model's four effects, with the test's callbacks.
void WireView(View* v, Model* model, Matrix* rows, std::vector<double*>* ptrs) {
  for (auto& r : *rows) ptrs->push_back(r.data());
  for (int k = 0; k < 4; ++k) v->blocks.push_back(HypEffectBlock{EffectNumberOf, nullptr, &model->e[k]});
  v->active = Flags;
  v->tolerance = Tol;
  v->rows = ptrs->data();
  v->effects = v->blocks.data();
  v->model_number_of = ModelNumberOf;
  v->model_option = ModelOption;
  v->compare = Contains;
}

class Zss : public qor::test::HostTest {
 protected:
  // Runs request 0 (and 3 when type3) for effect t and returns the SS of the active rows.
  double TypeSS(const Fit& f, Model& model, int t, bool type3, int* rank) {
    View v{};
    v.model = &model;
    // A row takes part when its parameter is not aliased.
    for (int r = 0; r < f.p; ++r) v.flags.push_back(f.h[r][r] != 0.0 ? 1 : 0);
    Matrix rows = f.h;
    std::vector<double*> ptrs;
    WireView(&v, &model, &rows, &ptrs);
    zss(0, &v, t);
    if (type3) zss(3, &v, t);
    // The hypothesis: the active rows of the effect's own columns.
    Matrix l;
    const LevEffect& e = model.e[t];
    for (int r = e.first_column; r < e.first_column + e.n_columns; ++r)
      if (v.flags[r] != 0) l.push_back(rows[r]);
    *rank = static_cast<int>(l.size());
    return HypothesisSS(f, l);
  }
};

TEST_F(Zss, InteractionRowsGiveTheReductionWithAnEmptyCell) {
  // tests/reference/classlib.R: kType2Empty[2], the one-df interaction left by the empty cell.
  Model model(5);
  const Fit f = FitModel(kEmptyCell, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}});
  int rank = 0;
  EXPECT_NEAR(TypeSS(f, model, 3, false, &rank), 0.024000000000002686, 1e-9);
  EXPECT_EQ(rank, 1);
  EXPECT_NEAR(TypeSS(f, model, 3, true, &rank), 0.024000000000002686, 1e-9);
  EXPECT_EQ(rank, 1);
}

TEST_F(Zss, Type3RowsMatchAnovaWithoutEmptyCells) {
  // tests/reference/classlib.R: kType3Full (car::Anova type 3, contr.sum).
  const double type3[3] = {13.104166666666645, 7.3075238095238166, 1.3441666666666698};
  const int df[3] = {2, 1, 2};
  std::vector<Obs> data = kEmptyCell;
  data.push_back({2, 1, 4.4});
  Model model(6);
  const Fit f = FitModel(data, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}});
  for (int t = 1; t <= 3; ++t) {
    SCOPED_TRACE(t);
    int rank = 0;
    EXPECT_NEAR(TypeSS(f, model, t, true, &rank), type3[t - 1], 1e-9);
    EXPECT_EQ(rank, df[t - 1]);
  }
}

TEST_F(Zss, RowsOfAKeepNoColumnOfBAndDropTheIntercept) {
  Model model(5);
  const Fit f = FitModel(kEmptyCell, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}});
  View v{};
  v.model = &model;
  v.flags.assign(f.p, 1);
  Matrix rows = f.h;
  std::vector<double*> ptrs;
  WireView(&v, &model, &rows, &ptrs);
  zss(0, &v, 1);
  EXPECT_EQ(v.flags[0], 0);
  for (int r = 0; r < f.p; ++r) {
    if (v.flags[r] == 0) continue;
    EXPECT_NEAR(rows[r][4], 0.0, 1e-12) << r;
    EXPECT_NEAR(rows[r][5], 0.0, 1e-12) << r;
  }
  // A tolerance above every entry leaves no row.
  v.flags.assign(f.p, 1);
  v.tol = 1e6;
  rows = f.h;
  zss(0, &v, 1);
  for (int r = 0; r < f.p; ++r) EXPECT_EQ(v.flags[r], 0) << r;
}

}  // namespace

// The orthogonalisation, taken in blocks of rows and panels of eight, gives
// bit for bit the rows of the plain sequence: each active row outside the
// effect, in row order, projected out of every row still active.
TEST_F(Zss, BlockedOrthogonalisationEqualsTheRowByRowSequence) {
  Model model(144);  // 150 columns: blocks of 32 rows, a partly filled last panel
  const int p = model.p();
  uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  Matrix rows(p, std::vector<double>(p, 0.0));
  for (int r = 0; r < p; ++r) {
    const double density = r % 3 == 0 ? 0.6 : (r % 3 == 1 ? 0.05 : 0.2);
    for (int c = 0; c < p; ++c)
      if (c == r || uniform() < density) rows[r][c] = uniform() < 0.5 ? -(0.5 + uniform()) : 0.5 + uniform();
  }
  rows[40] = rows[7];  // dependent: drops out once row 7 is projected out
  std::vector<int16_t> flags(p, 1);
  flags[3] = flags[60] = flags[149] = 0;

  // The plain sequence.
  const double tol = 1e-8;
  const int first = model.e[1].first_column, end = first + model.e[1].n_columns;
  Matrix expect = rows;
  std::vector<int16_t> expect_flags = flags;
  for (int i = 0; i < p; ++i) {
    if (expect_flags[i] == 0 || (i >= first && i < end)) continue;
    expect_flags[i] = 0;
    const std::vector<double>& ri = expect[i];
    double d = 0.0;
    for (int j = 0; j < p; ++j) d += ri[j] * ri[j];
    if (!(d > tol)) continue;
    for (int k = 0; k < p; ++k) {
      if (expect_flags[k] == 0) continue;
      double dot = 0.0;
      for (int j = 0; j < p; ++j) dot += ri[j] * expect[k][j];
      const double c = dot / d;
      if (std::fabs(c) > tol)
        for (int j = 0; j < p; ++j) expect[k][j] = expect[k][j] + -c * ri[j];
    }
  }

  View v{};
  v.model = &model;
  v.flags = flags;
  v.tol = tol;
  std::vector<double*> ptrs;
  WireView(&v, &model, &rows, &ptrs);
  Orthogonalize(&v, 1);
  EXPECT_EQ(v.flags, expect_flags);
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c)
      ASSERT_EQ(std::memcmp(&rows[r][c], &expect[r][c], sizeof(double)), 0) << r << "," << c;
}
