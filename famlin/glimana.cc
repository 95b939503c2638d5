// Shared pieces of the post-fit analyses: the Wald quadratic form with its
// rank by the sweep, the estimability check against the model's aliasing,
// the coefficient rows of CONTRAST and ESTIMATE statements, the
// coefficient table, and the entry that runs the analyses in order.
#include "famlin/glimana.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

#include "classlib/xsparse.h"
#include "classlib/zwaldqf.h"
#include "famlin/glimanal.h"
#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "numeric/zpgx2.h"

void glim_lsmeans(GlimAnalysis& a);
void glim_estimates(GlimAnalysis& a);
void glim_contrasts(GlimAnalysis& a);
void glim_obstats(GlimAnalysis& a);

namespace glimana {

// The independent rows of L (r rows of q) in their order, by sweeping the
// Gram matrix; the dependent rows' numbers (1-based) go to *dependent.
std::vector<std::vector<double>> independent_rows(const std::vector<double>& L, int r, int q, double singular,
                                                  std::vector<int>* dependent) {
  // Gram-Schmidt with the sweep's acceptance rule: a row whose remainder
  // after projection on the rows kept has squared norm not above
  // singular times its own is dependent.
  std::vector<std::vector<double>> kept, basis;
  for (int i = 0; i < r; ++i) {
    std::vector<double> v(L.begin() + static_cast<long>(i) * q, L.begin() + static_cast<long>(i + 1) * q);
    double n0 = 0;
    for (double x : v) n0 += x * x;
    for (const std::vector<double>& u : basis) {
      double d = 0;
      for (int j = 0; j < q; ++j) d += u[static_cast<size_t>(j)] * v[static_cast<size_t>(j)];
      for (int j = 0; j < q; ++j) v[static_cast<size_t>(j)] -= d * u[static_cast<size_t>(j)];
    }
    double n1 = 0;
    for (double x : v) n1 += x * x;
    if (n0 > 0 && n1 > n0 * singular) {
      for (double& x : v) x /= std::sqrt(n1);
      basis.push_back(v);
      kept.emplace_back(L.begin() + static_cast<long>(i) * q, L.begin() + static_cast<long>(i + 1) * q);
    } else {
      dependent->push_back(i + 1);
    }
  }
  // The orthonormal rows span L's row space; the caller's null space
  // follows from them.
  return basis;
}

// An orthonormal basis of the complement of the rows' span in q dimensions.
std::vector<std::vector<double>> null_space(std::vector<std::vector<double>> basis, int q) {
  const size_t k = basis.size();
  for (int e = 0; e < q && static_cast<int>(basis.size()) < q; ++e) {
    std::vector<double> v(static_cast<size_t>(q), 0.0);
    v[static_cast<size_t>(e)] = 1;
    for (int pass = 0; pass < 2; ++pass)
      for (const std::vector<double>& u : basis) {
        double d = 0;
        for (int j = 0; j < q; ++j) d += u[static_cast<size_t>(j)] * v[static_cast<size_t>(j)];
        for (int j = 0; j < q; ++j) v[static_cast<size_t>(j)] -= d * u[static_cast<size_t>(j)];
      }
    double n = 0;
    for (double x : v) n += x * x;
    if (n > 1e-10) {
      for (double& x : v) x /= std::sqrt(n);
      basis.push_back(v);
    }
  }
  return std::vector<std::vector<double>>(basis.begin() + static_cast<long>(k), basis.end());
}


double gpgx2(double x, double df) {
  if (df < 1 || qor_is_missing(x)) return qor_missing_value('.');
  return zpgx2(std::min(x, 1e300), std::floor(df));
}

double covform(const GlimAnalysis& a, const double* l1, const double* l2, double* size) {
  // Over the nonzero coefficients only: a design row is mostly zeros.
  const GlimStandardCov& sc = a.standard;
  const bool standard = !sc.cov.empty();
  const size_t n = standard ? sc.columns.size() : static_cast<size_t>(a.nTheta + a.p);
  std::vector<double> u1(n), u2(n);
  for (size_t k = 0; k < n; ++k) {
    u1[k] = l1[standard ? sc.columns[k] : k];
    u2[k] = l2[standard ? sc.columns[k] : k];
  }
  if (standard) {
    // The coefficients of the same functions of the standardized
    // parameters: T' l.
    sc.toRaw.unapply_transposed(u1.data(), n);
    sc.toRaw.unapply_transposed(u2.data(), n);
  }
  const std::vector<double>& c = standard ? sc.cov : a.cov;
  std::vector<size_t> nz1, nz2;
  for (size_t k = 0; k < n; ++k) {
    if (u1[k] != 0) nz1.push_back(k);
    if (u2[k] != 0) nz2.push_back(k);
  }
  double s = 0, z = 0;
  for (size_t k : nz1)
    for (size_t j : nz2) {
      const double t = u1[k] * c[k * n + j] * u2[j];
      s += t;
      z += std::fabs(t);
    }
  if (size != nullptr) *size = z;
  return s;
}

int qfstat(const GlimAnalysis& a, const std::vector<double>& L, int r, double singular, double* w) {
  // The Wald form (Lb)' (L C L')^- (Lb), C the covariance of the estimates.
  const int q = a.nTheta + a.p;
  std::vector<double> M(static_cast<size_t>(r) * r, 0.0), v(static_cast<size_t>(r));
  for (int i = 0; i < r; ++i) {
    const double* li = L.data() + static_cast<size_t>(i) * q;
    double lb = 0;
    for (int k = 0; k < q; ++k) lb += li[k] * a.b[static_cast<size_t>(k)];
    v[static_cast<size_t>(i)] = lb;
    for (int j = 0; j <= i; ++j)
      M[static_cast<size_t>(i) * r + j] = M[static_cast<size_t>(j) * r + i] =
          covform(a, li, L.data() + static_cast<size_t>(j) * q);
  }
  int32_t rank = 0;
  *w = zwaldqf(std::move(M), v, r, singular, &rank);
  return rank;
}

std::vector<int> estimable_flags(const GlimAnalysis& a, const std::vector<double>& L, int r, double tol) {
  const int q = a.nTheta + a.p, hn = static_cast<int>(a.est.p), lead = hn - a.p;
  std::vector<int> flags(static_cast<size_t>(r), 0);
  std::vector<double> row(static_cast<size_t>(hn));
  for (int i = 0; i < r; ++i) {
    const double* li = L.data() + static_cast<size_t>(i) * q;
    // The intercepts of the multinomial model stand for one intercept
    // column: their sum is its coefficient.
    double lead0 = 0;
    for (int t = 0; t < a.nTheta; ++t) lead0 += li[t];
    if (lead > 0) row[0] = lead0;
    for (int j = 0; j < a.p; ++j) row[static_cast<size_t>(lead + j)] = li[a.nTheta + j];
    flags[static_cast<size_t>(i)] = a.est.estimable(row.data(), tol) ? 0 : 1;
  }
  return flags;
}

namespace {

// The intercept term: an effect of no variables (a variable named
// INTERCEPT makes an effect of its own).
bool is_intercept(const ParsedEffect* e) {
  if (e->cont_count + e->crossed_count + e->nested_count != 0) return false;
  std::string t(e->name_text != nullptr ? e->name_text : "", static_cast<size_t>(std::max(0, e->name_length)));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t == "INTERCEPT" || t == "INTERCEPTS";
}

// An intercept term's coefficient c of each row (the multinomial model's:
// the sum of its intercepts' coefficients; NOINT's held intercept) is
// spread equally over the columns of every classification effect the row
// does not list and no listed effect shares a classification variable with.
void intercept_fill_in(const GlimAnalysis& a, std::vector<double>* L, int rows, const std::vector<int16_t>& effect,
                       const std::vector<int16_t>& rowEnds, const std::vector<double>& coef) {
  const LevModel* lev = a.m->lev;
  const int q = a.nTheta + a.p;
  LevEffect icpt{};
  icpt.n_columns = 1;
  auto shares = [](const LevEffect& x, const LevEffect& y) {
    for (int i = 0; i < x.n_class; ++i)
      for (int j = 0; j < y.n_class; ++j)
        if (x.class_vars[i] == y.class_vars[j]) return true;
    return false;
  };
  int t = 0;
  for (int i = 0; i < rows; ++i) {
    double* row = L->data() + static_cast<size_t>(i) * q;
    std::vector<int> listed;
    for (; t < rowEnds[static_cast<size_t>(i)]; ++t) listed.push_back(effect[static_cast<size_t>(t)]);
    const double c = coef[static_cast<size_t>(i)];
    if (c == 0) continue;
    for (int f = 0; f < lev->n_effects; ++f) {
      const LevEffect& ef = lev->effects[f];
      if (ef.n_columns < 1 || std::find(listed.begin(), listed.end(), f) != listed.end()) continue;
      if (zlevefc(&icpt, &ef) != -1) continue;
      bool covered = false;
      for (int g : listed) covered = covered || (g >= 0 && g < lev->n_effects && shares(lev->effects[g], ef));
      if (covered) continue;
      for (int k = 0; k < ef.n_columns; ++k) row[a.nTheta + ef.first_column + k] += c / ef.n_columns;
    }
  }
}

}  // namespace

bool coefficient_rows(GlimAnalysis& a, ParsedStatement* st, std::vector<double>* L, int* r,
                      std::vector<double>* constant) {
  GlimModel* m = a.m;
  const int nTerms = slot_count(st->slots[1]);
  auto** terms = static_cast<ParsedEffect**>(st->slots[1].list);
  const auto* values = static_cast<const double*>(st->slots[2].list);
  const auto* valueEnds = static_cast<const int16_t*>(st->slots[3].list);
  const int nRowEnds = slot_count(st->slots[4]);
  const auto* rowEnds = static_cast<const int16_t*>(st->slots[4].list);
  const int rows = nRowEnds > 0 ? nRowEnds : 1;
  const int q = a.nTheta + a.p;
  L->assign(static_cast<size_t>(rows) * q, 0.0);
  *r = rows;
  // The multinomial model's intercept terms address its intercepts; the
  // other terms go through the model description.
  std::vector<ParsedEffect*> kept;
  std::vector<int16_t> keptEnds, keptRowEnds;
  std::vector<double> keptValues;
  // Under NOINT the intercept is held at its value (glim_held_intercept): an
  // intercept term's coefficient multiplies that value, a constant of the
  // row, and is filled in over the classification effects as an intercept
  // term's is.
  double heldValue = 0;
  const bool held = glim_held_intercept(m, &heldValue);
  std::vector<double> icoef(static_cast<size_t>(rows), 0.0);
  int term = 0;
  for (int row = 0; row < rows; ++row) {
    const int end = nRowEnds > 0 ? rowEnds[row] : nTerms;
    for (; term < end; ++term) {
      const int v0 = term == 0 ? 0 : valueEnds[term - 1], v1 = valueEnds[term];
      if (a.nTheta > 0 && is_intercept(terms[term])) {
        for (int v = v0; v < v1 && v - v0 < a.nTheta; ++v) {
          (*L)[static_cast<size_t>(row) * q + static_cast<size_t>(v - v0)] += values[v];
          icoef[static_cast<size_t>(row)] += values[v];
        }
        continue;
      }
      if (held && is_intercept(terms[term])) {
        if (v1 > v0) icoef[static_cast<size_t>(row)] += values[v0];
        continue;
      }
      kept.push_back(terms[term]);
      for (int v = v0; v < v1; ++v) keptValues.push_back(values[v]);
      keptEnds.push_back(static_cast<int16_t>(keptValues.size()));
    }
    keptRowEnds.push_back(static_cast<int16_t>(kept.size()));
  }
  std::vector<int16_t> keptEffect;
  if (!kept.empty()) {
    LevConRequest rq{};
    rq.pool = m->groupPool;
    rq.n_rows = rows;
    rq.model = m->lev;
    rq.n_terms = static_cast<int32_t>(kept.size());
    rq.coef_end = keptEnds.data();
    rq.n_coef_end = static_cast<int32_t>(keptEnds.size());
    rq.coef = keptValues.data();
    rq.row_end = keptRowEnds.data();
    rq.fill_in = 1;
    zlevcnx(&rq, kept.data());
    keptEffect.assign(rq.effect, rq.effect + kept.size());
    LevLMatrix* lm = zlevcon(&rq);
    if (lm == nullptr) {
      xpmlog(kGlimSet, 134);
      return false;
    }
    const int n = m->lev->n_columns;
    for (int i = 0; i < rows && i < lm->n_rows; ++i)
      for (int j = 0; j < n && j < a.p; ++j)
        (*L)[static_cast<size_t>(i) * q + static_cast<size_t>(a.nTheta + j)] += lm->rows[static_cast<size_t>(i) * n + j];
  }
  if (held) {
    // A constant the caller cannot take (a hypothesis held away from 0)
    // leaves the rows unbuilt.
    bool nonzero = false;
    for (double c : icoef) nonzero = nonzero || c * heldValue != 0;
    if (constant == nullptr && nonzero) {
      xpmlog(kGlimSet, 134);
      return false;
    }
    if (constant != nullptr) {
      constant->assign(static_cast<size_t>(rows), 0.0);
      for (int row = 0; row < rows; ++row) (*constant)[static_cast<size_t>(row)] = icoef[static_cast<size_t>(row)] * heldValue;
    }
  }
  if (a.nTheta > 0 || held) intercept_fill_in(a, L, rows, keptEffect, keptRowEnds, icoef);
  return true;
}

void lprint(const GlimAnalysis& a, const std::vector<double>& L, int r, bool rowColumn, void* label,
            const char* name, const std::string& text) {
  GlimModel* m = a.m;
  const int q = a.nTheta + a.p;
  const int width = std::max(1, static_cast<int>(text.size()));
  std::vector<char> cell(static_cast<size_t>(width));
  int32_t row = 0;
  std::vector<double> values(static_cast<size_t>(q));
  void* t = glimotb::create(m->manager, "data", name, label);
  glimotb::column(t, kOtbCharRef, "Label", cell.data(), width);
  if (rowColumn) glimotb::column(t, kOtbInt, "Row", &row);
  for (int j = 0; j < q; ++j) {
    const bool intercept = j < a.nTheta;
    const int number = intercept ? j + 1 : glim_parm_number(m, static_cast<size_t>(j - a.nTheta));
    const std::string cname = (intercept ? "Intercept" : "Prm") + std::to_string(number);
    glimotb::column(t, kOtbDouble, cname.c_str(), &values[static_cast<size_t>(j)], 0,
                    otbmsgs(kGlimSet, intercept ? 802 : 214, number));
  }
  void* open = glimotb::open(m->manager, t, "stat.famlin.coeff");
  for (int i = 0; i < r; ++i) {
    glimotb::field(cell.data(), width, text);
    row = i + 1;
    for (int j = 0; j < q; ++j) values[static_cast<size_t>(j)] = L[static_cast<size_t>(i) * q + j];
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
}

std::vector<ParsedStatement*> statements(const char* keyword) {
  std::vector<ParsedStatement*> out;
  const ModuleContext* ctx = qor_module_context();
  const size_t n = std::min<size_t>(std::strlen(keyword), 8);
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next)
    if (std::strncmp(st->keyword, keyword, n) == 0) out.push_back(st);
  return out;
}

std::vector<ParsedStatement*> model_statements(const char* keyword) {
  std::vector<ParsedStatement*> out;
  const GlimModel* m = glim_model();
  const size_t n = std::min<size_t>(std::strlen(keyword), 8);
  if (m == nullptr || m->model == nullptr) return out;
  for (auto* st = m->model->next; st != nullptr && st->keyword[0] != 'M'; st = st->next)
    if (std::strncmp(st->keyword, keyword, n) == 0) out.push_back(st);
  return out;
}

}  // namespace glimana

namespace {

// The estimability of linear functions of the parameters: the general
// form of the estimable functions of the design (with a leading column of
// ones for the multinomial model's intercepts), formed on the fit's
// standardized columns.
void estimability(GlimAnalysis& a) {
  const bool lead = a.nTheta > 0;
  const GlimProblem* pr = a.pr;
  const GlimCumProblem* cum = a.cum;
  const std::vector<double>& freq = pr != nullptr ? pr->freq : cum->freq;
  const std::vector<double>& weight = pr != nullptr ? pr->weight : cum->weight;
  const std::vector<int8_t>& kind = pr != nullptr ? pr->columnKind : cum->columnKind;
  std::vector<int8_t> aliased(a.aliased.begin() + a.nTheta, a.aliased.end());
  const double* f = freq.empty() ? nullptr : freq.data();
  const double* w = weight.empty() ? nullptr : weight.data();
  if (!lead) {
    const GlimRows rows{pr->rowStart.size() - 1, pr->rowStart.data(), pr->cellCol.data(), pr->cellVal.data()};
    a.est = glim_estimable(rows, f, w, kind, pr->interceptColumn, aliased);
    return;
  }
  const std::vector<size_t>& rs = pr != nullptr ? pr->rowStart : cum->rowStart;
  const std::vector<int32_t>& cc = pr != nullptr ? pr->cellCol : cum->cellCol;
  const std::vector<double>& cv = pr != nullptr ? pr->cellVal : cum->cellVal;
  std::vector<size_t> start(1, 0);
  std::vector<int32_t> col;
  std::vector<double> val;
  for (size_t i = 0; i + 1 < rs.size(); ++i) {
    col.push_back(0);
    val.push_back(1.0);
    for (size_t c = rs[i]; c < rs[i + 1]; ++c) {
      col.push_back(cc[c] + 1);
      val.push_back(cv[c]);
    }
    start.push_back(col.size());
  }
  std::vector<int8_t> kinds;
  if (kind.size() == static_cast<size_t>(a.p)) {
    kinds.assign(1, kColumnAsIs);
    kinds.insert(kinds.end(), kind.begin(), kind.end());
  }
  aliased.insert(aliased.begin(), int8_t{0});
  a.est = glim_estimable(GlimRows{start.size() - 1, start.data(), col.data(), val.data()}, f, w, kinds, 0, aliased);
}

}  // namespace

void glim_analyses(GlimAnalysis& a) {
  const bool statementsGiven = !glimana::model_statements("LSMEAN").empty() || !glimana::model_statements("ESTIMATE").empty() ||
                               !glimana::model_statements("CONTRAST").empty();
  if (!a.converged) {
    glim_obstats(a);
    return;
  }
  if (statementsGiven) {
    estimability(a);
    if (a.geeScore) {
      // After REPEATED: LS-means and estimates over the GEE estimates and
      // their empirical covariance, then the contrasts.
      if (!glimana::model_statements("LSMEAN").empty()) {
        xpmlog(kGlimSet, 561, "LSMEANS");
        glim_lsmeans(a);
      }
      if (!glimana::model_statements("ESTIMATE").empty()) {
        xpmlog(kGlimSet, 561, "ESTIMATE");
        glim_estimates(a);
      }
      glim_contrasts(a);
      glim_obstats(a);
      return;
    }
    glim_lsmeans(a);
    glim_estimates(a);
    glim_contrasts(a);
  }
  glim_obstats(a);
}
