// The fixed-effect tables of a BY group after its tests: "SolutionF"
// (MODEL SOLUTION), one row per fixed-effect column, labelled by its effect
// and the levels of its CLASS variables, with the estimate, its standard
// error, the denominator df of the column's effect (or, under Satterthwaite
// and Kenward-Roger, the df of the unit row of the column), the t test and,
// with MODEL CL, the t limits, every row through the linear-combination
// kernel so that an aliased column shows its zero estimate with missing
// statistics; "CovB" (MODEL COVB) and "CorrB" (MODEL CORRB), the covariance
// of the estimates (the empirical one under EMPIRICAL) and its correlations,
// one row and one column "Col<j>" per fixed-effect column, and "InvCovB"
// (MODEL COVBI), X'V^-1X bordered by the response.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "frame/missing.h"
#include "remla/rmlfit.h"
#include "remla/rmlinfint.h"
#include "numeric/zreltol.h"
#include "remla/rmltabl.h"

namespace {

// The level text of CLASS variable v at level index l, without trailing blanks.
std::string level_text(const LevModel* m, int v, int l) {
  const char* t = m->class_vars[v].levels + static_cast<size_t>(l) * 16;
  size_t n = 16;
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == 0)) --n;
  return std::string(t, n);
}

// The row labels of the fixed-effect columns: the Effect cell and one cell
// per CLASS variable of the fixed effects (numeric variables as numbers).
class FixedLabels {
 public:
  explicit FixedLabels(const RmlState* s, int p) : m_(s->fixedModel), owner_(static_cast<size_t>(p), -1) {
    std::vector<char> classColumn(static_cast<size_t>(m_->n_class), 0);
    for (int e = 0; e < m_->n_effects; ++e) {
      const LevEffect& ef = m_->effects[e];
      for (int c = 0; c < ef.n_columns; ++c)
        if (ef.first_column + c < p) owner_[static_cast<size_t>(ef.first_column + c)] = e;
      for (int c = 0; c < ef.n_class; ++c) classColumn[static_cast<size_t>(ef.class_vars[c])] = 1;
      if (ef.name != nullptr) width_ = std::max(width_, std::strlen(ef.name));
    }
    for (int v = 0; v < m_->n_class; ++v)
      if (classColumn[static_cast<size_t>(v)]) cls_.push_back(v);
    effect_.assign(width_ + 1, ' ');
    text_.assign(cls_.size(), std::vector<char>(17, ' '));
    num_.assign(cls_.size(), qor_missing_value('.'));
  }
  int owner(int i) const { return i < static_cast<int>(owner_.size()) ? owner_[static_cast<size_t>(i)] : -1; }
  // Blank class cells and the given text in the Effect cell.
  void fill_text(const std::string& text) {
    fill(-1);
    std::memcpy(effect_.data(), text.data(), std::min(width_, text.size()));
  }
  // The Effect cell is at least this wide.
  void widen(size_t w) {
    width_ = std::max(width_, w);
    effect_.assign(width_ + 1, ' ');
  }
  void define(RmlState* s) {
    text_column(s, "Effect", 246, effect_.data(), static_cast<int>(width_));
    for (size_t k = 0; k < cls_.size(); ++k) {
      const LevVar& v = m_->class_vars[cls_[k]];
      const std::string name(v.desc->name, static_cast<size_t>(v.desc->name_length));
      if (v.desc->type == 1)
        double_column_titled(s, name.c_str(), name, &num_[k]);
      else
        text_column_named(s, name.c_str(), text_[k].data(), 16);
    }
  }
  void fill(int i) {
    std::fill(effect_.begin(), effect_.end(), ' ');
    for (size_t k = 0; k < cls_.size(); ++k) {
      std::fill(text_[k].begin(), text_[k].end(), ' ');
      num_[k] = qor_missing_value('.');
    }
    const int e = i < 0 ? -1 : owner(i);
    if (e < 0) return;
    const LevEffect& ef = m_->effects[e];
    if (ef.name != nullptr) std::memcpy(effect_.data(), ef.name, std::min(width_, std::strlen(ef.name)));
    const int combo = i - ef.first_column;
    for (size_t k = 0; k < cls_.size() && combo < ef.n_combos; ++k)
      for (int c = 0; c < ef.n_class; ++c) {
        if (ef.class_vars[c] != cls_[k]) continue;
        const std::string t = level_text(m_, cls_[k], ef.combos[static_cast<size_t>(combo) * ef.n_class + c]);
        std::memcpy(text_[k].data(), t.data(), std::min<size_t>(t.size(), 16));
        num_[k] = std::strtod(t.c_str(), nullptr);
      }
  }

 private:
  const LevModel* m_;
  std::vector<int> owner_;
  std::vector<int> cls_;
  size_t width_ = 6;
  std::vector<char> effect_;
  std::vector<std::vector<char>> text_;
  std::vector<double> num_;
};

void solution_f(RmlState* s, const Inference& in, FixedLabels& labels) {
  const int p = in.p;
  double estimate = 0, stdErr = 0, df = 0, tValue = 0, probt = 0, ordt = 0, alpha = 0, lower = 0, upper = 0;
  table_begin(s, "SolutionF", 254);
  labels.define(s);
  double_column(s, "Estimate", 228, &estimate);
  double_column(s, "StdErr", 229, &stdErr);
  double_column(s, "DF", 262, &df);
  double_column(s, "tValue", 257, &tValue);
  double_column(s, "Probt", 258, &probt);
  if (s->ordOption) double_column(s, "Ordt", 259, &ordt);
  if (s->modelCl) {
    double_column(s, "Alpha", 233, &alpha);
    double_column(s, "Lower", 234, &lower);
    double_column(s, "Upper", 235, &upper);
  }
  table_open(s, "Zoru.Remla.SolutionF");

  RmlLinComb r;
  rml_request(s, in, &r);
  std::vector<double> unit(static_cast<size_t>(p), 0.0);
  for (int i = 0; i < p; ++i) {
    const int e = labels.owner(i);
    labels.fill(i);
    // The unit row of column i: the estimate b_i with variance C_ii and,
    // under a computed df method, the df of that row.
    double est = 0, cov = 0, work[8] = {};
    char status[4] = {};
    unit[static_cast<size_t>(i)] = 1;
    r.nRows = 1;
    r.coef = unit.data();
    r.tMode = 1;
    r.sided = 0;
    r.denDf = e >= 0 && static_cast<size_t>(e) < in.ddf.size() ? in.ddf[static_cast<size_t>(e)] : in.residualDf;
    r.ddfMethod = in.method;
    r.fScale = 0;
    r.cl = s->modelCl ? 1 : 0;
    r.alpha = s->modelAlpha;
    r.estOut = &est;
    r.covOut = &cov;
    r.work = work;
    r.sweepStatus = status;
    rml_lif_given(&r, in.centring);
    unit[static_cast<size_t>(i)] = 0;
    estimate = r.estimate;
    stdErr = r.stdErr;
    df = r.denDf;
    tValue = r.stat;
    probt = r.prob;
    ordt = r.ordStat;
    alpha = r.alpha;
    lower = r.lower;
    upper = r.upper;
    table_row(s);
  }
  table_close(s);
}

// "CovB" (kind 0) or "CorrB" (kind 1) of C, or "InvCovB" (kind 2), the
// matrix X'V^-1X bordered by X'V^-1y and y'V^-1y on the data scale, its last
// row labelled with the response; cells below the SINGRES tolerance
// (relative to their diagonal cells) show as 0, correlations are clamped to
// [-1, 1] and are 0 where a standard deviation is 0.
void matrix_table(RmlState* s, const Inference& in, FixedLabels& labels, int kind) {
  const int p = in.p;
  const bool empirical = s->empirical != 0;
  const int m = kind == 2 ? p + 1 : p;
  std::vector<double> a;
  if (kind == 2) {
    const std::vector<double>& xvy = s->fit->xvyFinal;
    if (xvy.size() < static_cast<size_t>(m) * (m + 1) / 2) return;
    const double s2 = s->profileMode > 1 ? s->sigma2 : 1.0;
    a.assign(xvy.begin(), xvy.begin() + static_cast<long>(m) * (m + 1) / 2);
    // Over the columns as given: X'V^-1X = S^-T A~ S^-1, X'V^-1y = S^-T X~'V^-1y.
    std::vector<double> A(in.A.begin(), in.A.begin() + static_cast<long>(p) * (p + 1) / 2);
    if (in.centring != nullptr && in.centring->active()) {
      in.centring->to_given_cross(A.data());
      in.centring->to_given_rows(a.data() + static_cast<long>(p) * (p + 1) / 2, 1);
    }
    std::copy(A.begin(), A.end(), a.begin());
    // The row of y as observed: the fit's is that of the responses less the
    // data pass's shift c, and X'V^-1y = X'V^-1y_c + c X'V^-1 1, y'V^-1y =
    // y_c'V^-1y_c + 2c 1'V^-1y_c + c^2 1'V^-1 1 (1 the intercept's column).
    // With c the columns that carry the shift (X c = 1), c' X'V^-1y_c and
    // c' X'V^-1X c in place of the intercept's.
    if (s->responseShift != 0 && p > 0) {
      const long yr = static_cast<long>(p) * (p + 1) / 2;
      std::vector<double> c(static_cast<size_t>(p)), Ac(static_cast<size_t>(p), 0.0);
      for (int j = 0; j < p; ++j) c[static_cast<size_t>(j)] = rml_column_shift(s, j);
      double cy = 0, cAc = 0;
      for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) Ac[static_cast<size_t>(i)] += A[static_cast<size_t>(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i)] *
                                                     c[static_cast<size_t>(j)];
        cy += c[static_cast<size_t>(i)] * a[static_cast<size_t>(yr + i)];
        cAc += c[static_cast<size_t>(i)] * Ac[static_cast<size_t>(i)];
      }
      a[static_cast<size_t>(yr + p)] += 2 * cy + cAc;
      for (int i = 0; i < p; ++i) a[static_cast<size_t>(yr + i)] += Ac[static_cast<size_t>(i)];
    }
    for (double& v : a) v /= s2;
  } else {
    a = in.Cgiven;
  }
  static const char* const names[] = {"CovB", "CorrB", "InvCovB"};
  const int titles[] = {empirical ? 264 : 263, empirical ? 266 : 265, 267};
  double row = 0;
  std::vector<double> cells(static_cast<size_t>(m), 0.0);
  std::string response;
  if (kind == 2 && s->nResponses > 0 && s->responseVars != nullptr && s->responseVars[0].desc != nullptr)
    response.assign(s->responseVars[0].desc->name, static_cast<size_t>(s->responseVars[0].desc->name_length));
  if (kind == 2) labels.widen(response.size());
  table_begin(s, names[kind], titles[kind]);
  double_column(s, "Row", 245, &row);
  labels.define(s);
  for (int j = 0; j < m; ++j) {
    const std::string name = "Col" + std::to_string(j + 1);
    double_column_arg(s, name.c_str(), 247, j + 1, &cells[static_cast<size_t>(j)]);
  }
  table_open(s, (std::string("Zoru.Remla.") + names[kind]).c_str());
  const double tol = s->pdTol;
  auto c = [&](int i, int j) { return a[static_cast<size_t>(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i)]; };
  for (int i = 0; i < m; ++i) {
    row = i + 1;
    if (i < p)
      labels.fill(i);
    else
      labels.fill_text(response);
    for (int j = 0; j < m; ++j) {
      double v = c(i, j);
      if (kind == 1) {
        const double si = std::sqrt(std::max(c(i, i), 0.0)), sj = std::sqrt(std::max(c(j, j), 0.0));
        if (i == j)
          v = 1;
        else if (si == 0 || sj == 0)
          v = 0;
        else
          v = std::clamp(v / (si * sj), -1.0, 1.0);
      }
      // Rounding shows as 0: below tol in a correlation, below tol times
      // the geometric mean of the two diagonal cells elsewhere (so that a
      // column in large units keeps its small variances).
      const double unit = kind == 1 ? 1.0 : std::sqrt(std::fabs(c(i, i) * c(j, j)));
      cells[static_cast<size_t>(j)] = std::fabs(v) < tol * unit || v == 0 ? 0.0 : v;
    }
    table_row(s);
  }
  table_close(s);
}

}  // namespace

void rml_solution_f(RmlState* s, const Inference& in) {
  const int p = in.p;
  if (s->fixedModel == nullptr || p == 0 || in.b.size() < static_cast<size_t>(p) ||
      in.C.size() < static_cast<size_t>(p) * (p + 1) / 2)
    return;
  if (!s->solutionF && !s->printCovB && !s->printCorrB && !s->printCovBI) return;
  FixedLabels labels(s, p);
  if (s->solutionF) solution_f(s, in, labels);
  if (s->printCovB) matrix_table(s, in, labels, 0);
  if (s->printCovBI && s->fit != nullptr) matrix_table(s, in, labels, 2);
  if (s->printCorrB) matrix_table(s, in, labels, 1);
}

// One coefficient matrix L as a "Coef" table: the rows of L as the columns
// "Row<r>", the fixed-effect columns of the model as the table's rows
// (labelled as in SolutionF), entries below MODEL ZETA= shown as 0. The
// title is the format with its "%1s" replaced by arg; "LMatrix" numbers the
// group's Coef tables from 1.
void rmloutl(RmlState* s, const LevLMatrix* L, const std::string& format, const std::string& arg, const double* C) {
  const int p = s->nFixedCols;
  if (L == nullptr || L->rows == nullptr || L->n_rows <= 0 || p <= 0 || s->fixedModel == nullptr) return;
  const int k = L->n_rows;
  ++s->coefTableCount;
  std::string title = format;
  const size_t at = title.find("%1s");
  if (at != std::string::npos) title.replace(at, 3, arg);
  if (title.size() > 199) title.resize(199);
  FixedLabels labels(s, p);
  double counter = s->coefTableCount;
  std::vector<double> cells(static_cast<size_t>(k), 0.0);
  table_begin_titled(s, "Coef", title);
  double_column(s, "LMatrix", 320, &counter);
  labels.define(s);
  for (int r = 0; r < k; ++r) {
    const std::string name = "Row" + std::to_string(r + 1);
    double_column_arg(s, name.c_str(), 244, r + 1, &cells[static_cast<size_t>(r)]);
  }
  table_open(s, "Zoru.Remla.Coef");
  // An entry is in its column's units (L b is in the response's): times
  // the column's standard error it is in the response's units, and is
  // judged against the row's largest such product.
  auto se = [&](int j) { return C != nullptr ? std::sqrt(std::max(0.0, C[static_cast<size_t>(j) * (j + 3) / 2])) : 0.0; };
  std::vector<double> rowSize(static_cast<size_t>(k), 0.0);
  for (int r = 0; r < k; ++r)
    for (int j = 0; j < p; ++j)
      rowSize[static_cast<size_t>(r)] =
          std::max(rowSize[static_cast<size_t>(r)], std::fabs(L->rows[static_cast<size_t>(r) * p + j]) * se(j));
  for (int j = 0; j < p; ++j) {
    labels.fill(j);
    const double sj = se(j);
    for (int r = 0; r < k; ++r) {
      const double v = L->rows[static_cast<size_t>(r) * p + j];
      const bool zero = sj > 0 && rowSize[static_cast<size_t>(r)] > 0
                            ? znegligible(v * sj, rowSize[static_cast<size_t>(r)], s->zeta)
                            : std::fabs(v) < s->zeta;
      cells[static_cast<size_t>(r)] = zero ? 0.0 : v;
    }
    table_row(s);
  }
  table_close(s);
}
