// CONTRAST statements: each statement's rows L are checked for
// estimability and L beta = 0 is tested by a Wald chi-square on the
// covariance of the estimates or, by default, by the likelihood ratio of a
// refit under the constraint (the model reparameterised onto the null
// space of L). With DSCALE or PSCALE the likelihood-ratio test has its F
// form too. After a GEE fit the default test is the generalized score
// statistic of the fit constrained to L beta = 0. One "Contrasts" row per
// statement.
#include <algorithm>
#include <cmath>
#include <string>

#include "famlin/glimana.h"
#include "famlin/glimanal.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zplbfnc.h"

namespace {

std::string label_of(const ParsedStatement* st) {
  const int n = std::min<int>(slot_count(st->slots[5]), 256);
  const auto* p = static_cast<const char*>(st->slots[5].list);
  return p != nullptr && n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The design rows of the estimated columns times the null-space basis.
template <class Problem>
std::vector<double> reduced_design(const Problem& pr, const std::vector<int>& cols, int offset,
                                   const std::vector<std::vector<double>>& N) {
  const size_t n = pr.rowStart.size() - 1, k = N.size();
  std::vector<int> at(static_cast<size_t>(pr.p), -1);
  for (size_t j = 0; j < cols.size(); ++j)
    if (cols[j] >= offset) at[static_cast<size_t>(cols[j] - offset)] = static_cast<int>(j);
  std::vector<double> z(n * k, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = pr.rowStart[i]; c < pr.rowStart[i + 1]; ++c) {
      const int j = at[static_cast<size_t>(pr.cellCol[c])];
      if (j < 0) continue;
      for (size_t t = 0; t < k; ++t) z[i * k + t] += pr.cellVal[c] * N[t][static_cast<size_t>(j)];
    }
  return z;
}

// Sparse rows of a dense n x k design.
template <class Problem>
void set_rows(Problem* pr, const std::vector<double>& z, size_t k) {
  const size_t n = pr->rowStart.size() - 1;
  pr->rowStart.assign(1, 0);
  pr->cellCol.clear();
  pr->cellVal.clear();
  for (size_t i = 0; i < n; ++i) {
    for (size_t t = 0; t < k; ++t)
      if (z[i * k + t] != 0) {
        pr->cellCol.push_back(static_cast<int32_t>(t));
        pr->cellVal.push_back(z[i * k + t]);
      }
    pr->rowStart.push_back(pr->cellCol.size());
  }
  pr->p = static_cast<int32_t>(k);
  // Columns of the basis: tested as they are, their aliasing found anew.
  pr->columnKind.clear();
  if constexpr (requires { pr->aliased.clear(); }) pr->aliased.clear();
}

struct Refit {
  bool ok = false;
  double chi = 0;
};

// The fit under L beta = 0 (rows over the estimated parameters, whose
// positions among all parameters are cols).
Refit constrained_fit(const GlimAnalysis& a, const std::vector<std::vector<double>>& rows,
                      const std::vector<std::vector<double>>& N, const std::vector<int>& cols,
                      std::vector<GlimIterRow>* history, const std::string& label) {
  Refit out;
  GlimModel* m = a.m;
  // The refit's parameters carried back to the design columns.
  const size_t s = N.size(), p = static_cast<size_t>(a.p);
  std::vector<double> map(p * s, 0.0);
  for (size_t j = 0; j < cols.size(); ++j) {
    const int c = cols[j] - a.nTheta;
    if (c < 0) continue;
    for (size_t t = 0; t < s; ++t) map[static_cast<size_t>(c) * s + t] = N[t][j];
  }
  if (a.pr != nullptr) {
    // The restricted design is laid out in the fit's standardized
    // parameters (glim_restricted), with its own map.
    std::vector<double> L(rows.size() * p, 0.0);
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t j = 0; j < cols.size(); ++j) L[r * p + static_cast<size_t>(cols[j])] = rows[r][j];
    GlimProblem pr = glim_restricted(*a.pr, a.aliased, L.data(), static_cast<int32_t>(rows.size()), &map);
    // A scale estimated by maximum likelihood (the negative binomial's k
    // included) is estimated again under the constraint; a held scale, or
    // one from the deviance or Pearson statistic, stays at the full
    // model's. The statistic is the group's (GlimDispersion::support).
    const GlimDispersion& disp = m->disp;
    if (!disp.ml) {
      pr.scaleMethod = kScaleFixed;
      pr.scaleValue = a.scale;
    }
    pr.robust = false;
    pr.initial.clear();
    const GlimResult r = glim_fit(pr);
    if (history != nullptr) glim_history_rows(history, label, r, p, &map);
    if (r.status != 0) return out;
    out.ok = true;
    out.chi = disp.support(a.logLik, a.deviance) - disp.support(r.logLik, r.deviance);
    return out;
  }
  GlimCumProblem pr = *a.cum;
  const bool standardized = pr.columnKind.size() == static_cast<size_t>(pr.p);
  set_rows(&pr, reduced_design(*a.cum, cols, a.nTheta, N), N.size());
  // The restricted columns combine the slopes' columns: each is centred
  // and scaled like a covariate (the intercepts take the centring).
  if (standardized) pr.columnKind.assign(N.size(), kColumnContinuous);
  const GlimCumResult r = glim_fit_cumulative(pr);
  if (history != nullptr) glim_cum_history_rows(history, label, r, static_cast<size_t>(a.nTheta), p, &map);
  if (r.status != 0) return out;
  out.ok = true;
  out.chi = m->disp.support(a.logLik, 0) - m->disp.support(r.logLik, 0);
  return out;
}

}  // namespace

void glim_contrasts(GlimAnalysis& a) {
  const std::vector<ParsedStatement*> sts = glimana::model_statements("CONTRAST");
  if (sts.empty()) return;
  GlimModel* m = a.m;
  const int q = a.nTheta + a.p;
  int width = 1;
  for (ParsedStatement* st : sts) width = std::max(width, static_cast<int>(label_of(st).size()));
  std::vector<char> cell(static_cast<size_t>(width));
  char type[8];
  int32_t df = 0;
  double denDf = static_cast<double>(m->disp.df);
  double fValue = 0, probF = 0, chi = 0, probChi = 0;
  // Generalized score tests after REPEATED have no F form.
  const bool fTests = m->disp.fTests && !a.geeScore;
  void* t = glimotb::create(m->manager, "data", "Contrasts", otbmsg(kGlimSet, fTests ? 312 : 311));
  glimotb::column(t, kOtbCharRef, "Contrast", cell.data(), width);
  if (fTests) {
    glimotb::column(t, kOtbInt, "NumDF", &df);
    glimotb::column(t, kOtbDouble, "DenDF", &denDf);
    glimotb::column(t, kOtbDouble, "FValue", &fValue);
    glimotb::column(t, kOtbDouble, "ProbF", &probF);
  } else {
    glimotb::column(t, kOtbInt, "DF", &df);
  }
  glimotb::column(t, kOtbDouble, "ChiSq", &chi);
  glimotb::column(t, kOtbDouble, "ProbChiSq", &probChi);
  glimotb::column(t, kOtbCharRef, "Type", type, 8);
  void* open = glimotb::open(m->manager, t, "stat.famlin.contrasts");
  const double missing = qor_missing_value('.');
  // ITPRINT: the iterations of the likelihood-ratio refits.
  std::vector<GlimIterRow> history;
  // The estimated parameters' positions.
  std::vector<int> cols;
  for (int j = 0; j < q; ++j)
    if (a.aliased[static_cast<size_t>(j)] == 0) cols.push_back(j);
  for (ParsedStatement* st : sts) {
    const std::string label = label_of(st);
    chi = probChi = fValue = probF = missing;
    df = 0;
    double tol = 1e-4;
    if (stmtslot::given(st, 8)) {
      tol = stmtslot::number(st, 8, 1e-4);
      if (tol <= 0 || tol >= 1) {
        xpmlog(kGlimSet, 592, tol);
        tol = 1e-4;
      }
    }
    bool wald = stmt_flag(st, 2) || (m->robust && !a.geeScore);
    std::vector<double> L;
    int r = 0;
    const bool rows = glimana::coefficient_rows(a, st, &L, &r);
    if (rows && a.nTheta > 0 && !wald) {
      bool theta = false;
      for (int i = 0; i < r; ++i)
        for (int j = 0; j < a.nTheta; ++j) theta |= L[static_cast<size_t>(i) * q + j] != 0;
      if (theta) {
        xpmlog(kGlimSet, 568, static_cast<int>(label.size()), label.c_str());
        wald = true;
      }
    }
    glimotb::field(cell.data(), width, label);
    glimotb::field(type, 8, glim_message_text(wald ? 259 : a.geeScore ? 461 : 260));
    if (!rows) {
      glimotb::row(t);
      continue;
    }
    const std::vector<int> flags = glimana::estimable_flags(a, L, r, tol);
    int32_t nonEst = 0;
    for (int f : flags) nonEst += f;
    if (nonEst > 0) {
      xpmlog(kGlimSet, 125, static_cast<int>(label.size()), label.c_str());
      double rowNo = 0;
      void* ne = glimotb::create(m->manager, "data", "NonEst",
                                 otbmsgs(kGlimSet, 800, static_cast<int>(label.size()), label.c_str()));
      glimotb::column(ne, kOtbCharRef, "Contrast", cell.data(), width);
      glimotb::column(ne, kOtbDouble, "Row", &rowNo);
      void* neOpen = glimotb::open(m->manager, ne, "stat.famlin.nonest");
      for (int i = 0; i < r; ++i)
        if (flags[static_cast<size_t>(i)] != 0) {
          rowNo = i + 1;
          glimotb::row(ne);
        }
      glimotb::close(m->manager, ne, neOpen);
    }
    if (stmt_flag(st, 1))
      glimana::lprint(a, L, r, true, otbmsgs(kGlimSet, 128, static_cast<int>(label.size()), label.c_str()),
                      "ContrastCoef", label);
    if (nonEst > 0) {
      glimotb::row(t);
      continue;
    }
    if (wald) {
      double w = 0;
      const int rank = glimana::qfstat(a, L, r, m->singular, &w);
      if (w >= 0) {
        df = rank;
        chi = w;
        probChi = glimana::gpgx2(w, rank);
      }
      glimotb::row(t);
      continue;
    }
    // Likelihood ratio: the rows over the estimated parameters, their
    // independent part, and the refit on the null space.
    const int qs = static_cast<int>(cols.size());
    std::vector<double> Ls(static_cast<size_t>(r) * qs);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < qs; ++j)
        Ls[static_cast<size_t>(i) * qs + j] = L[static_cast<size_t>(i) * q + cols[static_cast<size_t>(j)]];
    std::vector<int> dependent;
    const std::vector<std::vector<double>> basis = glimana::independent_rows(Ls, r, qs, m->singular, &dependent);
    if (!dependent.empty()) {
      xpmlog(kGlimSet, 566, static_cast<int>(label.size()), label.c_str());
      int32_t rowNo = 0;
      void* ld = glimotb::create(m->manager, "data", "LinDep",
                                 otbmsgs(kGlimSet, 801, static_cast<int>(label.size()), label.c_str()));
      glimotb::column(ld, kOtbCharRef, "Contrast", cell.data(), width);
      glimotb::column(ld, kOtbInt, "Row", &rowNo);
      void* ldOpen = glimotb::open(m->manager, ld, "stat.famlin.lindep");
      for (int d : dependent) {
        rowNo = d;
        glimotb::row(ld);
      }
      glimotb::close(m->manager, ld, ldOpen);
    }
    if (a.geeScore) {
      double s = 0;
      int32_t rank = 0;
      if (!a.geeScore(basis, label, &s, &rank)) {
        glim_refit_stopped(176, static_cast<int>(label.size()), label.c_str());
      } else if (s >= 0) {
        df = rank;
        chi = s;
        probChi = glimana::gpgx2(s, rank);
      }
      glimotb::row(t);
      continue;
    }
    df = static_cast<int32_t>(basis.size());
    const Refit rf =
        constrained_fit(a, basis, glimana::null_space(basis, qs), cols, m->itprint ? &history : nullptr, label);
    if (!rf.ok) {
      glim_refit_stopped(176, static_cast<int>(label.size()), label.c_str());
    } else {
      chi = std::max(0.0, rf.chi);
      probChi = glimana::gpgx2(chi, df);
      if (fTests && df > 0) {
        // The statistic is already over the dispersion.
        fValue = chi / df;
        double cdf = 0;
        probF = zplbfnc(fValue, df, denDf, 0, &cdf) == 0 ? 1 - cdf : missing;
      }
    }
    glimotb::row(t);
  }
  glimotb::close(m->manager, t, open);
  if (m->itprint && !history.empty()) {
    const size_t T = static_cast<size_t>(a.nTheta), p = static_cast<size_t>(a.p);
    glim_iteration_table(m, "IterContrasts", history, T + p, true,
                         T > 0 ? glim_cum_names(T, p) : std::vector<std::string>{}, a.aliased, 254, 256);
  }
}
