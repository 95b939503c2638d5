// The tables of the mixed-model equations of a BY group after the fit (PROC
// MMEQ and MMEQSOL), on the data scale, one row per equation (the fixed-
// effect columns, then the random-effect columns block by block) labelled
// by its effect, the levels of its CLASS variables and its subject, with the
// columns Col1 .. ColN of the matrix and a last column Col(N+1):
//
// "MMEq": the equations in their G-scaled form, which needs no inverse of a
// possibly singular G (with T = diag(I, G, .., G) and C the usual
// coefficient matrix [X'R^-1X, X'R^-1Z; Z'R^-1X, Z'R^-1Z + G^-1]):
//   T C T = [X'R^-1X, X'R^-1Z G; G Z'R^-1X, G Z'R^-1Z G + G]
// with the right-hand side T [X'R^-1y; Z'R^-1y] in the last column;
// "MMEqSol": the generalized inverse of C, the covariance of [b; u - u~],
// with the solution [b; u] in the last column, formed block by block from
// the fixed-effect covariance C_b, E = G Z'V^-1X and H = G - G Z'V^-1Z G:
//   [C_b, -C_b E'; -E C_b, H + E C_b E'] (cross blocks of two subjects
//   E_s C_b E_t').
// A model without random effects has no such equations: its "MMEq" is
// X'V^-1X beside X'V^-1y, its "MMEqSol" the covariance of b beside b.
// Cells below the SINGRES tolerance of the diagonal cells of their row and
// column show as 0.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frame/strings.h"
#include "numeric/zreltol.h"
#include "remla/rmlfit.h"
#include "remla/rmlinfint.h"
#include "remla/rmlmme.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The labels of every equation: the Effect text, one text per CLASS
// variable (by name) and the subject.
struct EquationLabels {
  struct Row {
    std::string effect, group;
    std::vector<std::string> subjects;
    std::vector<std::string> cells;
  };
  std::vector<std::string> names;
  std::vector<Row> rows;
  size_t subjectColumns = 0;
  bool anyGroup = false;

  size_t column(const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<size_t>(it - names.begin());
    names.push_back(name);
    return names.size() - 1;
  }
};

EquationLabels equation_labels(RmlState* s, int p, int blocks) {
  EquationLabels out;
  const LevModel* m = s->fixedModel;
  for (int i = 0; i < p; ++i) {
    EquationLabels::Row r;
    for (int e = 0; m != nullptr && e < m->n_effects; ++e) {
      const LevEffect& ef = m->effects[e];
      if (i < ef.first_column || i >= ef.first_column + ef.n_columns) continue;
      if (ef.name != nullptr) r.effect = ef.name;
      const int combo = i - ef.first_column;
      for (int c = 0; c < ef.n_class && combo < ef.n_combos; ++c) {
        const LevVar& v = m->class_vars[ef.class_vars[c]];
        const int level = ef.combos[static_cast<size_t>(combo) * ef.n_class + c];
        const size_t at = out.column(std::string(v.desc->name, static_cast<size_t>(v.desc->name_length)));
        if (r.cells.size() <= at) r.cells.resize(at + 1);
        if (level >= 0 && level < v.n_levels) r.cells[at] = qor::field_text(v.levels + static_cast<size_t>(level) * 16, 16);
      }
      break;
    }
    out.rows.push_back(std::move(r));
  }
  for (int b = 0; b < blocks; ++b) {
    const RmlRandomLabels l = rml_random_labels(s, b);
    for (const RmlRandomLabels::Row& rr : l.rows) {
      EquationLabels::Row r;
      r.effect = rr.effect;
      r.subjects = rr.subjects;
      r.group = rr.group;
      out.subjectColumns = std::max(out.subjectColumns, rr.subjects.size());
      out.anyGroup = out.anyGroup || !rr.group.empty();
      for (size_t k = 0; k < l.classVars.size(); ++k) {
        const size_t at = out.column(l.classNames[k]);
        if (r.cells.size() <= at) r.cells.resize(at + 1);
        r.cells[at] = rr.classCells[k];
      }
      out.rows.push_back(std::move(r));
    }
  }
  for (EquationLabels::Row& r : out.rows) {
    r.cells.resize(out.names.size());
    r.subjects.resize(out.subjectColumns);
  }
  return out;
}

// The Effect, CLASS-variable, Subject and Group columns of a table over the
// equations, each as wide as its widest label; fill(i) puts row i's labels.
class LabelCells {
 public:
  explicit LabelCells(const EquationLabels& labels) : labels_(labels), widths_(labels.names.size(), 1) {
    for (size_t k = 0; k < labels.names.size(); ++k) widths_[k] = std::max<size_t>(1, labels.names[k].size());
    for (const EquationLabels::Row& r : labels.rows) {
      effectWidth_ = std::max(effectWidth_, r.effect.size());
      for (const std::string& t : r.subjects) subjectWidth_ = std::max(subjectWidth_, t.size());
      groupWidth_ = std::max(groupWidth_, r.group.size());
      for (size_t k = 0; k < r.cells.size(); ++k) widths_[k] = std::max(widths_[k], r.cells[k].size());
    }
    effect_.assign(effectWidth_ + 1, ' ');
    group_.assign(groupWidth_ + 1, ' ');
    classCells_.resize(labels.names.size());
  }
  void define(RmlState* s) {
    text_column(s, "Effect", 246, effect_.data(), static_cast<int>(effectWidth_));
    for (size_t k = 0; k < labels_.names.size(); ++k) {
      classCells_[k].assign(widths_[k] + 1, ' ');
      text_column_named(s, labels_.names[k].c_str(), classCells_[k].data(), static_cast<int>(widths_[k]));
    }
    subjects_.resize(labels_.subjectColumns);
    rml_subject_columns(s, subjects_, subjectWidth_);
    if (labels_.anyGroup) text_column(s, "Group", 243, group_.data(), static_cast<int>(groupWidth_));
  }
  void fill(size_t i) {
    const EquationLabels::Row& r = labels_.rows[i];
    put(effect_, r.effect);
    for (size_t k = 0; k < subjects_.size(); ++k) put(subjects_[k], r.subjects[k]);
    put(group_, r.group);
    for (size_t k = 0; k < classCells_.size(); ++k) put(classCells_[k], r.cells[k]);
  }

 private:
  static void put(std::vector<char>& to, const std::string& text) {
    std::fill(to.begin(), to.end(), ' ');
    std::memcpy(to.data(), text.data(), std::min(text.size(), to.size() - 1));
  }
  const EquationLabels& labels_;
  size_t effectWidth_ = 6, subjectWidth_ = 7, groupWidth_ = 5;
  std::vector<size_t> widths_;
  std::vector<char> effect_, group_;
  std::vector<std::vector<char>> subjects_;
  std::vector<std::vector<char>> classCells_;
};

// One table of n equations: `cell(i, j)` for j = 0 .. n (the last the
// right-hand side or the solution).
template <class Cell>
void equation_table(RmlState* s, const char* name, int title, const EquationLabels& labels, int n, Cell cell) {
  double row = 0;
  std::vector<double> cells(static_cast<size_t>(n) + 1, 0.0);
  LabelCells label(labels);
  table_begin(s, name, title);
  double_column(s, "Row", 245, &row);
  label.define(s);
  for (int j = 0; j <= n; ++j) {
    const std::string c = "Col" + std::to_string(j + 1);
    double_column_arg(s, c.c_str(), 247, j + 1, &cells[static_cast<size_t>(j)]);
  }
  table_open(s, (std::string("Zoru.Remla.") + name).c_str());
  // A cell is judged against the diagonal cells of its row and column, a
  // last-column cell against its row's diagonal: each equation is in the
  // units of its own effect, and y over the residual's root has none.
  std::vector<double> diag(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) diag[static_cast<size_t>(i)] = std::fabs(cell(i, i));
  for (int i = 0; i < n && static_cast<size_t>(i) < labels.rows.size(); ++i) {
    row = i + 1;
    label.fill(static_cast<size_t>(i));
    const double di = diag[static_cast<size_t>(i)];
    for (int j = 0; j <= n; ++j) {
      const double v = cell(i, j);
      const double size = j < n ? std::sqrt(di * diag[static_cast<size_t>(j)]) : std::sqrt(di);
      cells[static_cast<size_t>(j)] = znegligible(v, size, s->pdTol) ? 0.0 : v;
    }
    table_row(s);
  }
  table_close(s);
}

}  // namespace

void rml_coef_random(RmlState* s, const double* L, int k, const std::vector<double>& Lz, int blocks, const std::string& title) {
  const int p = s->nFixedCols, q = s->nRandomCols, n = p + blocks * q;
  if (L == nullptr || k <= 0 || static_cast<int>(Lz.size()) < k * blocks * q) return;
  ++s->coefTableCount;
  const EquationLabels labels = equation_labels(s, p, blocks);
  double counter = s->coefTableCount;
  std::vector<double> cells(static_cast<size_t>(k), 0.0);
  LabelCells label(labels);
  table_begin_titled(s, "Coef", title.size() > 199 ? title.substr(0, 199) : title);
  double_column(s, "LMatrix", 320, &counter);
  label.define(s);
  for (int r = 0; r < k; ++r) {
    const std::string name = "Row" + std::to_string(r + 1);
    double_column_arg(s, name.c_str(), 244, r + 1, &cells[static_cast<size_t>(r)]);
  }
  table_open(s, "Zoru.Remla.Coef");
  for (int i = 0; i < n && static_cast<size_t>(i) < labels.rows.size(); ++i) {
    label.fill(static_cast<size_t>(i));
    for (int r = 0; r < k; ++r) {
      const double v = i < p ? L[static_cast<size_t>(r) * p + i]
                             : Lz[static_cast<size_t>(r) * blocks * q + static_cast<size_t>(i - p)];
      cells[static_cast<size_t>(r)] = std::fabs(v) < s->zeta ? 0.0 : v;
    }
    table_row(s);
  }
  table_close(s);
}

namespace {

// Full product A B of an (r x k) and a (k x c) matrix by rows.
std::vector<double> mul(const std::vector<double>& A, const std::vector<double>& B, int r, int k, int c) {
  std::vector<double> out(static_cast<size_t>(r) * c, 0.0);
  for (int i = 0; i < r; ++i)
    for (int l = 0; l < k; ++l) {
      const double a = A[static_cast<size_t>(i) * k + l];
      if (a == 0) continue;
      for (int j = 0; j < c; ++j) out[static_cast<size_t>(i) * c + j] += a * B[static_cast<size_t>(l) * c + j];
    }
  return out;
}

}  // namespace

void rml_mme_tables(RmlState* s, const Inference& in) {
  if (!s->mmeq && !s->mmeqSol) return;
  RmlFit& f = *s->fit;
  const int p = in.p, q = s->nRandomCols;
  // The covariance of b before any Kenward-Roger adjustment.
  const std::vector<double>& Cfit = in.adjusted.empty() ? in.C : in.adjusted;
  if (Cfit.size() < static_cast<size_t>(p) * (p + 1) / 2 || in.b.size() < static_cast<size_t>(p)) return;
  // The equations are shown over the fixed columns as given (the fit's are
  // taken about their centres, see remla/rmlcentre.h): X'M = S^-T X~'M,
  // C = S C~ S', b = S b~.
  const RmlCentring* centring = in.centring != nullptr && in.centring->active() ? in.centring : nullptr;
  std::vector<double> Cb(Cfit.begin(), Cfit.begin() + static_cast<long>(p) * (p + 1) / 2);
  std::vector<double> b(in.b.begin(), in.b.begin() + p);
  if (centring != nullptr) {
    centring->to_given_cov(Cb.data());
    centring->to_given_beta(b.data());
  }
  // Columns of a p x c matrix by rows (X'M of the fit) carried to the
  // columns as given.
  auto given_columns = [&](std::vector<double>& M, int c) {
    if (centring == nullptr) return;
    std::vector<double> col(static_cast<size_t>(p));
    for (int j = 0; j < c; ++j) {
      for (int i = 0; i < p; ++i) col[static_cast<size_t>(i)] = M[static_cast<size_t>(i) * c + j];
      centring->to_given_rows(col.data(), 1);
      for (int i = 0; i < p; ++i) M[static_cast<size_t>(i) * c + j] = col[static_cast<size_t>(i)];
    }
  };
  if (q == 0 || s->randomModel == nullptr) {
    const EquationLabels labels = equation_labels(s, p, 0);
    if (s->mmeq && f.xvyFinal.size() >= static_cast<size_t>(p + 1) * (p + 2) / 2) {
      const double s2 = s->profileMode > 1 ? s->sigma2 : 1.0;
      std::vector<double> A(in.A.begin(), in.A.begin() + static_cast<long>(p) * (p + 1) / 2), xy(static_cast<size_t>(p));
      for (int i = 0; i < p; ++i) xy[static_cast<size_t>(i)] = f.xvyFinal[static_cast<size_t>(pk(i, p))];
      if (centring != nullptr) {
        centring->to_given_cross(A.data());
        centring->to_given_rows(xy.data(), 1);
      }
      // X'V^-1y of the responses as observed: the fit's, of the responses
      // less the data pass's shift, plus X'V^-1 1 times the shift (X c = 1
      // with c the columns that carry it).
      std::vector<double> shift(static_cast<size_t>(p));
      for (int j = 0; j < p; ++j) shift[static_cast<size_t>(j)] = rml_column_shift(s, j);
      equation_table(s, "MMEq", 250, labels, p, [&](int i, int j) {
        if (j < p) return A[static_cast<size_t>(pk(i, j))] / s2;
        double v = xy[static_cast<size_t>(i)];
        for (int k = 0; k < p; ++k) v += A[static_cast<size_t>(pk(i, k))] * shift[static_cast<size_t>(k)];
        return v / s2;
      });
    }
    if (s->mmeqSol)
      equation_table(s, "MMEqSol", 251, labels, p, [&](int i, int j) {
        return j < p ? Cb[static_cast<size_t>(pk(i, j))] : b[static_cast<size_t>(i)];
      });
    return;
  }
  if (s->utDataFile == nullptr) return;
  RmlMmeParts m = rml_mme_parts(s, in);
  if (centring != nullptr) {
    std::vector<double> A(static_cast<size_t>(p) * (p + 1) / 2);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) A[static_cast<size_t>(pk(i, j))] = m.XRX[static_cast<size_t>(i) * p + j];
    centring->to_given_cross(A.data());
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) m.XRX[static_cast<size_t>(i) * p + j] = A[static_cast<size_t>(pk(i, j))];
    centring->to_given_rows(m.XRy.data(), 1);
    for (auto& xrz : m.XRZ) given_columns(xrz, q);
  }
  const int B = m.blocks, n = p + B * q;
  const EquationLabels labels = equation_labels(s, p, B);
  // Random columns taken about a centre (remla/rmlzcentre.h): the random
  // equations as given are the fit's times T on their rows and T' on their
  // columns (Z G = Z~ G~ T', u = T u~), block by block.
  const RmlZMap zmap = rml_zmap(s);
  const auto targets = zmap.active() ? rml_zcentre_targets(s, zmap) : std::vector<std::vector<std::pair<int, double>>>();
  // Rows of a q x c matrix by rows, in place.
  auto given_rows = [&](std::vector<double>& M, int c) {
    if (targets.empty()) return;
    std::vector<double> out(M.size(), 0.0);
    for (int j = 0; j < q; ++j)
      for (const auto& [k, w] : targets[static_cast<size_t>(j)])
        for (int l = 0; l < c; ++l) out[static_cast<size_t>(j) * c + l] += w * M[static_cast<size_t>(k) * c + l];
    M = std::move(out);
  };
  // Columns of an r x q matrix by rows, in place.
  auto given_cols = [&](std::vector<double>& M, int r) {
    if (targets.empty()) return;
    std::vector<double> out(M.size(), 0.0);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < q; ++j)
        for (const auto& [k, w] : targets[static_cast<size_t>(j)])
          out[static_cast<size_t>(i) * q + j] += w * M[static_cast<size_t>(i) * q + k];
    M = std::move(out);
  };
  // Block and position of equation i (-1: fixed).
  auto where = [&](int i, int* at) {
    if (i < p) {
      *at = i;
      return -1;
    }
    *at = (i - p) % q;
    return (i - p) / q;
  };
  if (s->mmeq) {
    // X'R^-1Z G, G Z'R^-1Z G + G and G Z'R^-1y per block.
    std::vector<std::vector<double>> XZG(static_cast<size_t>(B)), GZZG(static_cast<size_t>(B)), GZy(static_cast<size_t>(B));
    for (int b = 0; b < B; ++b) {
      XZG[static_cast<size_t>(b)] = mul(m.XRZ[static_cast<size_t>(b)], m.G, p, q, q);
      GZZG[static_cast<size_t>(b)] = mul(mul(m.G, m.ZRZ[static_cast<size_t>(b)], q, q, q), m.G, q, q, q);
      for (size_t e = 0; e < m.G.size(); ++e) GZZG[static_cast<size_t>(b)][e] += m.G[e];
      GZy[static_cast<size_t>(b)] = mul(m.G, m.ZRy[static_cast<size_t>(b)], q, q, 1);
      given_cols(XZG[static_cast<size_t>(b)], p);
      given_rows(GZZG[static_cast<size_t>(b)], q);
      given_cols(GZZG[static_cast<size_t>(b)], q);
      given_rows(GZy[static_cast<size_t>(b)], 1);
    }
    equation_table(s, "MMEq", 250, labels, n, [&](int i, int j) {
      int a = 0, c = 0;
      const int bi = where(i, &a);
      if (j == n) return bi < 0 ? m.XRy[static_cast<size_t>(a)] : GZy[static_cast<size_t>(bi)][static_cast<size_t>(a)];
      const int bj = where(j, &c);
      if (bi < 0 && bj < 0) return m.XRX[static_cast<size_t>(a) * p + c];
      if (bi < 0) return XZG[static_cast<size_t>(bj)][static_cast<size_t>(a) * q + c];
      if (bj < 0) return XZG[static_cast<size_t>(bi)][static_cast<size_t>(c) * q + a];
      return bi == bj ? GZZG[static_cast<size_t>(bi)][static_cast<size_t>(a) * q + c] : 0.0;
    });
  }
  if (s->mmeqSol) {
    std::vector<double> C(static_cast<size_t>(p) * p);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) C[static_cast<size_t>(i) * p + j] = Cb[static_cast<size_t>(pk(i, j))];
    // Per block: E C_b (q x p), H, u.
    std::vector<std::vector<double>> EC(static_cast<size_t>(B)), H(static_cast<size_t>(B)), u(static_cast<size_t>(B));
    // E C over the fit's columns (C~ of the fit), for the products E_s C E_t'.
    std::vector<double> Cf(static_cast<size_t>(p) * p);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) Cf[static_cast<size_t>(i) * p + j] = Cfit[static_cast<size_t>(pk(i, j))];
    // E = G Z'V^-1X per block (q x p, the random rows as given).
    std::vector<std::vector<double>> E(static_cast<size_t>(B));
    for (int b = 0; b < B; ++b) {
      E[static_cast<size_t>(b)] = mul(m.G, m.ZVX[static_cast<size_t>(b)], q, q, p);
      given_rows(E[static_cast<size_t>(b)], p);
      EC[static_cast<size_t>(b)] = mul(E[static_cast<size_t>(b)], Cf, q, p, p);
      H[static_cast<size_t>(b)] = mul(mul(m.G, m.ZVZ[static_cast<size_t>(b)], q, q, q), m.G, q, q, q);
      for (size_t e = 0; e < m.G.size(); ++e) H[static_cast<size_t>(b)][e] = m.G[e] - H[static_cast<size_t>(b)][e];
      given_rows(H[static_cast<size_t>(b)], q);
      given_cols(H[static_cast<size_t>(b)], q);
      u[static_cast<size_t>(b)] = mul(m.G, m.ZVr[static_cast<size_t>(b)], q, q, 1);
      given_rows(u[static_cast<size_t>(b)], 1);
    }
    // E_s C_b E_t'.
    auto cross = [&](int bs, int a, int bt, int c) {
      const std::vector<double>& ec = EC[static_cast<size_t>(bs)];
      const std::vector<double>& et = E[static_cast<size_t>(bt)];
      double sum = 0;
      for (int k = 0; k < p; ++k) sum += ec[static_cast<size_t>(a) * p + k] * et[static_cast<size_t>(c) * p + k];
      return sum;
    };
    // E C over the columns as given: E~ C~ S'.
    std::vector<std::vector<double>> ECg = EC;
    if (centring != nullptr)
      for (auto& ec : ECg)
        for (int a = 0; a < q; ++a) centring->to_given_beta(ec.data() + static_cast<size_t>(a) * p);
    equation_table(s, "MMEqSol", 251, labels, n, [&](int i, int j) {
      int a = 0, c = 0;
      const int bi = where(i, &a);
      if (j == n) return bi < 0 ? b[static_cast<size_t>(a)] : u[static_cast<size_t>(bi)][static_cast<size_t>(a)];
      const int bj = where(j, &c);
      if (bi < 0 && bj < 0) return C[static_cast<size_t>(a) * p + c];
      if (bi < 0) return -ECg[static_cast<size_t>(bj)][static_cast<size_t>(c) * p + a];
      if (bj < 0) return -ECg[static_cast<size_t>(bi)][static_cast<size_t>(a) * p + c];
      return (bi == bj ? H[static_cast<size_t>(bi)][static_cast<size_t>(a) * q + c] : 0.0) + cross(bi, a, bj, c);
    });
  }
}
