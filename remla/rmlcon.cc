// CONTRAST and ESTIMATE of REMLA (see rmlinfint.h): the rows over the
// fixed effects (effects that contain a named effect filled in), the
// estimability check against the aliasing rows of the test copy, and the
// evaluation by the linear-combination kernel: a Wald F over the rows of a
// CONTRAST, a t test with optional limits and sides for an ESTIMATE. The
// denominator df is DF=, or the df of the last effect named, or computed per
// statement under Satterthwaite or Kenward-Roger.
//
// A random part (after "|") gives rows Lz over the random-effect columns,
// spread over the GROUP= blocks and the subjects (by the GROUP and SUBJECT
// coefficient lists, or evenly). Such rows are evaluated against the whole
// mixed-model equations: with the solution [b; u] and the blocks of their
// inverse, for block (subject) t with E_t = G Z_t'V_t^-1 X_t and
// H_t = G - G Z_t'V_t^-1 Z_t G,
//   estimate = L b + sum_t Lz_t u_t,
//   variance = M C_b M' + sum_t Lz_t H_t Lz_t',  M = L - sum_t Lz_t E_t;
// under Kenward-Roger the fixed-effect block C is the adjusted one, the rest
// of the inverse unadjusted. The denominator df is DF=, or under
// Satterthwaite and Kenward-Roger the combination's own (its unadjusted
// variance differentiated numerically with respect to the covariance
// parameters), or the default of the fixed part.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "classlib/zlevfit.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlfit.h"
#include "remla/rmlinfint.h"
#include "remla/rmlprior.h"
#include "remla/rmlstmt.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

using namespace rmlstmt;

enum : int {
  kConEffects = 1, kConCoef = 2, kConCoefEnd = 3, kConRowEnd = 4, kConLabel = 5, kConSingular = 6,
  kConSubjectCoef = 7, kConSubjectEnd = 8, kConDivisor = 9, kConRandom = 11, kConRandomCoef = 12,
  kConRandomCoefEnd = 13, kConRandomRowEnd = 14, kConDf = 15, kConAlpha = 16, kConGroupCoef = 17, kConGroupEnd = 18,
};
enum : int { kConFlagE = 1, kConFlagRandom = 2, kConFlagClChisq = 3, kConFlagLower = 4, kConFlagUpper = 5 };

struct Result {
  std::string label;
  double numDf, denDf, chiSq, f, probChiSq, probF;
  double estimate, stdErr, t, probT, alpha, lower, upper;
  double ordChiSq, ordStat;                          // PROC ORD: densities at the statistics
  double anovaNumDf, anovaDenDf, anovaF, anovaProbF;  // PROC ANOVAF (CONTRAST)
  int sided;
};

// A coefficient request over `model` for the part of a statement whose
// values, cumulative counts per term and per row are in the given lists.
LevConRequest part_request(RmlState* s, const ParsedStatement* st, LevModel* model, int rows, bool contrast,
                           std::vector<int16_t>* effect, int terms, int coefs, int coefEnds, int rowEnds, int fillIn) {
  effect->assign(static_cast<size_t>(std::max(terms, 1)), 0);
  LevConRequest rq{};
  rq.pool = s->groupPool;
  rq.n_rows = rows;
  rq.model = model;
  rq.n_terms = terms;
  rq.effect = effect->data();
  rq.coef_end = list<int16_t>(st, coefEnds);
  rq.n_coef_end = count(st, coefEnds);
  rq.coef = list<double>(st, coefs);
  rq.row_end = contrast ? list<int16_t>(st, rowEnds) : nullptr;
  rq.fill_in = fillIn;
  return rq;
}

// The values of row `row` of a list of rows (values in list `values`, the
// cumulative count at each row's end in list `ends`); empty past the last.
std::vector<double> list_row(const ParsedStatement* st, int values, int ends, int row) {
  const double* v = list<double>(st, values);
  const int16_t* e = list<int16_t>(st, ends);
  const int n = count(st, ends);
  if (v == nullptr || e == nullptr || row >= n) return {};
  const int from = row == 0 ? 0 : e[row - 1], to = e[row];
  return std::vector<double>(v + from, v + to);
}

// The rows Lz (over the random model's columns) spread over the columns of
// one subject block of the mixed-model equations, block by block of the
// RANDOM statements; GROUP= blocks take the row's GROUP coefficient of
// their level, or 1/levels without a GROUP list. Empty when a block's
// columns are not those of its effects (nested subjects).
std::vector<double> spread_over_blocks(RmlState* s, const double* lz, const std::vector<double>& groupCoef) {
  const LevModel* rm = s->randomModel;
  std::vector<int> first(static_cast<size_t>(rm->n_effects) + 1, 0);
  for (int e = 0; e < rm->n_effects; ++e) first[static_cast<size_t>(e) + 1] = first[static_cast<size_t>(e)] + rm->effects[e].n_columns;
  std::vector<double> out;
  out.reserve(static_cast<size_t>(s->nRandomCols));
  for (int k = 0; k < s->blockCount; ++k) {
    const RmlCovBlock& b = s->covBlocks[k];
    if (b.rSide) continue;
    if (b.subjects > 1) return {};
    double factor = 1;
    if (b.groupEntry >= 0) {
      const int levels = s->randomGroups->workBlock[b.groupEntry];
      if (groupCoef.empty())
        factor = 1.0 / std::max(1, levels);
      else
        factor = b.group < static_cast<int>(groupCoef.size()) ? groupCoef[static_cast<size_t>(b.group)] : 0.0;
    }
    for (int e = 0; e < b.effectCount; ++e) {
      const int idx = b.effects[e];
      for (int c = 0; c < rm->effects[idx].n_columns; ++c) out.push_back(factor * lz[first[static_cast<size_t>(idx)] + c]);
    }
  }
  if (static_cast<int>(out.size()) != s->nRandomCols) return {};
  return out;
}

// True when every effect of the random part is an effect of some RANDOM
// covariance block (not a SUBJECT= or GROUP= effect).
bool in_random_blocks(const RmlState* s, const int16_t* effect, int n) {
  for (int t = 0; t < n; ++t) {
    bool found = false;
    for (int k = 0; k < s->blockCount && !found; ++k) {
      const RmlCovBlock& b = s->covBlocks[k];
      if (b.rSide) continue;
      for (int e = 0; e < b.effectCount && !found; ++e) found = b.effects[e] == effect[t];
    }
    if (!found) return false;
  }
  return true;
}


// The random part of a statement: rows over the B subject blocks of q
// random columns each (B q values a row). False, after its message, when
// the statement is to be skipped.
bool random_rows(RmlState* s, const ParsedStatement* st, int rows, const char* what, std::vector<double>* out,
                 int* blocks, int* q) {
  const bool contrast = std::strncmp(what, "CONTRAST", 8) == 0;
  if (s->randomModel == nullptr || s->nRandomCols == 0) {
    xpmlog(337, contrast ? 802 : 803);
    return false;
  }
  const int nTerms = count(st, kConRandom);
  std::vector<int16_t> effect;
  LevConRequest rq = part_request(s, st, s->randomModel, rows, contrast, &effect, nTerms, kConRandomCoef,
                                  kConRandomCoefEnd, kConRandomRowEnd, 0);
  // Each row of a CONTRAST needs its own random part.
  if (contrast && count(st, kConRandomRowEnd) != rows) {
    xpmlog(337, 801, what);
    return false;
  }
  zlevcnx(&rq, list<ParsedEffect*>(st, kConRandom));
  for (int t = 0; t < nTerms; ++t)
    if (rq.effect[t] >= s->randomModel->n_effects || !in_random_blocks(s, rq.effect + t, 1)) {
      xpmlog(337, contrast ? 802 : 803);
      return false;
    }
  LevLMatrix* Lz = zlevcon(&rq);
  if (Lz == nullptr) {
    xpmlog(337, 801, what);
    return false;
  }
  const bool subjectCoef = count(st, kConSubjectCoef) > 0, groupCoef = count(st, kConGroupCoef) > 0;
  if (subjectCoef && s->randomSubjects->count > 1) {
    xpmlog(337, 804);
    return false;
  }
  if (groupCoef && s->randomGroups->count > 1) {
    xpmlog(337, 805);
    return false;
  }
  const RmlSubjectList* subjects = s->randomSubjects;
  const int B = s->subjectBlocked ? std::max(1, s->nSubjects) : 1, Q = s->nRandomCols;
  // Subjects of the SUBJECT= effect when the equations repeat the random
  // columns per subject.
  const int subjectsOf = subjects->count > 0 ? std::max(1, subjects->workBlock[0]) : 1;
  out->assign(static_cast<size_t>(rows) * B * Q, 0.0);
  for (int i = 0; i < rows; ++i) {
    const std::vector<double> gc = groupCoef ? list_row(st, kConGroupCoef, kConGroupEnd, i) : std::vector<double>();
    const std::vector<double> z = spread_over_blocks(s, Lz->rows + static_cast<long>(i) * s->randomModel->n_columns, gc);
    if (z.empty()) {
      xpmlog(337, 801, what);
      return false;
    }
    const std::vector<double> sc = subjectCoef ? list_row(st, kConSubjectCoef, kConSubjectEnd, i) : std::vector<double>();
    for (int t = 0; t < B; ++t) {
      double factor = 1;
      if (B > 1) factor = subjectCoef ? (t < static_cast<int>(sc.size()) ? sc[static_cast<size_t>(t)] : 0.0) : 1.0 / subjectsOf;
      for (int c = 0; c < Q; ++c) (*out)[(static_cast<size_t>(i) * B + t) * Q + c] = factor * z[static_cast<size_t>(c)];
    }
  }
  *blocks = B;
  *q = Q;
  return true;
}

// Random rows (k rows of B blocks of q) over the random effects as given
// carried to the fit's columns, taken about a centre where the fit took
// them so (l'u = l'T u~, remla/rmlzcentre.h).
std::vector<double> fit_random_rows(const RmlState* s, const std::vector<double>& rows, int B, int q) {
  const RmlZMap zmap = rml_zmap(s);
  if (!zmap.active() || q <= 0) return rows;
  const auto targets = rml_zcentre_targets(s, zmap);
  std::vector<double> out(rows.size(), 0.0);
  for (size_t at = 0; at + static_cast<size_t>(q) <= rows.size(); at += static_cast<size_t>(q))
    for (int j = 0; j < q && static_cast<size_t>(j) < targets.size(); ++j)
      for (const auto& [c, w] : targets[static_cast<size_t>(j)]) out[at + static_cast<size_t>(c)] += w * rows[at + static_cast<size_t>(j)];
  return out;
}

// The estimates and the packed covariance of k combinations with fixed rows
// L (k x p) and random rows Lz (k x B q) from the pieces m of the mixed-model
// equations, C the covariance and b the solution of the fixed effects.
void combine(const RmlMmeParts& m, const std::vector<double>& C, const std::vector<double>& b, int p, const double* L,
             int k, const std::vector<double>& Lz, int B, int q, std::vector<double>* est, std::vector<double>* cov) {
  auto lz = [&](int i, int t, int c) { return Lz[(static_cast<size_t>(i) * B + t) * q + c]; };
  // Per block: E_t = G ZVX_t (q x p), H_t = G - G ZVZ_t G, u_t = G ZVr_t.
  std::vector<double> M(L, L + static_cast<long>(k) * p);
  est->assign(static_cast<size_t>(k), 0.0);
  cov->assign(static_cast<size_t>(k) * (k + 1) / 2, 0.0);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < p && !b.empty(); ++j) (*est)[static_cast<size_t>(i)] += L[static_cast<long>(i) * p + j] * b[static_cast<size_t>(j)];
  std::vector<double> GZ(static_cast<size_t>(q) * q), E(static_cast<size_t>(q) * p), H(static_cast<size_t>(q) * q),
      u(static_cast<size_t>(q));
  for (int t = 0; t < B && t < m.blocks; ++t) {
    bool any = false;
    for (int i = 0; i < k && !any; ++i)
      for (int c = 0; c < q && !any; ++c) any = lz(i, t, c) != 0;
    if (!any) continue;
    const std::vector<double>& zvx = m.ZVX[static_cast<size_t>(t)];
    const std::vector<double>& zvz = m.ZVZ[static_cast<size_t>(t)];
    const std::vector<double>& zvr = m.ZVr[static_cast<size_t>(t)];
    std::fill(E.begin(), E.end(), 0.0);
    std::fill(GZ.begin(), GZ.end(), 0.0);
    std::fill(u.begin(), u.end(), 0.0);
    for (int a = 0; a < q; ++a)
      for (int l = 0; l < q; ++l) {
        const double g = m.G[static_cast<size_t>(a) * q + l];
        if (g == 0) continue;
        u[static_cast<size_t>(a)] += g * zvr[static_cast<size_t>(l)];
        for (int j = 0; j < p; ++j) E[static_cast<size_t>(a) * p + j] += g * zvx[static_cast<size_t>(l) * p + j];
        for (int c = 0; c < q; ++c) GZ[static_cast<size_t>(a) * q + c] += g * zvz[static_cast<size_t>(l) * q + c];
      }
    for (int a = 0; a < q; ++a)
      for (int c = 0; c < q; ++c) {
        double sum = 0;
        for (int l = 0; l < q; ++l) sum += GZ[static_cast<size_t>(a) * q + l] * m.G[static_cast<size_t>(l) * q + c];
        H[static_cast<size_t>(a) * q + c] = m.G[static_cast<size_t>(a) * q + c] - sum;
      }
    for (int i = 0; i < k; ++i) {
      for (int a = 0; a < q; ++a) {
        const double z = lz(i, t, a);
        if (z == 0) continue;
        (*est)[static_cast<size_t>(i)] += z * u[static_cast<size_t>(a)];
        for (int j = 0; j < p; ++j) M[static_cast<long>(i) * p + j] -= z * E[static_cast<size_t>(a) * p + j];
      }
      for (int i2 = 0; i2 <= i; ++i2) {
        double sum = 0;
        for (int a = 0; a < q; ++a) {
          const double z = lz(i, t, a);
          if (z == 0) continue;
          for (int c = 0; c < q; ++c) sum += z * H[static_cast<size_t>(a) * q + c] * lz(i2, t, c);
        }
        (*cov)[static_cast<size_t>(i) * (i + 1) / 2 + i2] += sum;
      }
    }
  }
  // M C M', added to the random part.
  std::vector<double> work(static_cast<size_t>(std::max(p, 1)));
  zqform(const_cast<double*>(C.data()), p, M.data(), k, cov->data(), work.data(), 1);
}

// The combinations against the whole mixed-model equations. Under
// Kenward-Roger only the fixed-effect block of their inverse is adjusted:
// the variance is that of the unadjusted equations plus L (C_adj - C) L',
// and *unadjusted (when given) receives the unadjusted variance, the
// covariance the df are computed from.
void mixed_combination(RmlState* s, const Inference& in, const double* L, int k, const std::vector<double>& Lz, int B,
                       int q, std::vector<double>* est, std::vector<double>* cov, std::vector<double>* unadjusted) {
  const bool kr = !in.adjusted.empty();
  combine(rml_mme_parts(s, in), kr ? in.adjusted : in.C, in.b, in.p, L, k, Lz, B, q, est, cov);
  if (unadjusted != nullptr) *unadjusted = *cov;
  if (!kr) return;
  const int p = in.p;
  std::vector<double> delta(in.C.size()), work(static_cast<size_t>(std::max(p, 1)));
  for (size_t e = 0; e < delta.size(); ++e) delta[e] = in.C[e] - in.adjusted[e];
  zqform(delta.data(), p, L, k, cov->data(), work.data(), 1);
}

// The covariance of the fixed effects from the pieces of the equations:
// the generalized inverse of X'V^-1X = X'R^-1X - sum_t X'R^-1Z_t G Z_t'V^-1X,
// the fit's aliased columns kept aliased.
std::vector<double> fixed_cov(RmlState* s, const RmlMmeParts& m) {
  const int p = m.p, q = m.q;
  std::vector<double> A(static_cast<size_t>(p) * (p + 1) / 2, 0.0);
  std::vector<double> GV(static_cast<size_t>(q) * p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) A[static_cast<size_t>(i) * (i + 1) / 2 + j] = m.XRX[static_cast<size_t>(i) * p + j];
  for (int t = 0; t < m.blocks; ++t) {
    const std::vector<double>& xrz = m.XRZ[static_cast<size_t>(t)];
    const std::vector<double>& zvx = m.ZVX[static_cast<size_t>(t)];
    std::fill(GV.begin(), GV.end(), 0.0);
    for (int a = 0; a < q; ++a)
      for (int l = 0; l < q; ++l) {
        const double g = m.G[static_cast<size_t>(a) * q + l];
        if (g != 0)
          for (int j = 0; j < p; ++j) GV[static_cast<size_t>(a) * p + j] += g * zvx[static_cast<size_t>(l) * p + j];
      }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int a = 0; a < q; ++a) sum += xrz[static_cast<size_t>(i) * q + a] * GV[static_cast<size_t>(a) * p + j];
        A[static_cast<size_t>(i) * (i + 1) / 2 + j] -= sum;
      }
  }
  rml_zero_aliased(s, A.data(), p);
  std::vector<char> status(static_cast<size_t>(p) + 1, '0');
  std::vector<double> work(static_cast<size_t>(p) + 1), diag(static_cast<size_t>(p) + 1);
  rmlswp(A.data(), 0, p, p, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
  return A;
}

// Satterthwaite for combinations with a random part: the derivatives of
// their packed covariance (k x k) with respect to the in.q natural
// covariance parameters (those of W), by central differences of the whole
// evaluation at the parameters moved one at a time; q packed matrices, or
// none when the fit's parameters cannot be moved.
std::vector<double> combination_derivatives(RmlState* s, const Inference& in, const double* L, int k,
                                            const std::vector<double>& Lz, int B, int q) {
  RmlFit& f = *s->fit;
  const int q0 = s->nCovParms, nq = in.q;
  const bool profiled = s->profileMode > 1;
  if (nq != (profiled ? q0 + 1 : q0) || f.theta.size() < static_cast<size_t>(q0) ||
      (profiled && f.parmScaleCode.size() < static_cast<size_t>(q0)))
    return {};
  const std::vector<double> theta = f.theta;
  const double s2 = s->sigma2;
  // The natural parameters: theta itself, or with a profiled residual
  // variance the ratios on the data scale and the residual variance last.
  auto scale_of = [&](int kk, double v) {
    const int kind = f.parmScaleCode[static_cast<size_t>(kk)];
    return kind == 1 ? v : (kind == 2 ? std::sqrt(v) : 1.0);
  };
  std::vector<double> nat(static_cast<size_t>(nq));
  for (int i = 0; i < q0; ++i) nat[static_cast<size_t>(i)] = theta[static_cast<size_t>(i)] * (profiled ? scale_of(i, s2) : 1.0);
  if (profiled) nat[static_cast<size_t>(q0)] = s2;
  auto set_natural = [&](const std::vector<double>& v) {
    if (profiled) {
      const double r = v[static_cast<size_t>(q0)];
      s->sigma2 = r;
      if (f.theta.size() > static_cast<size_t>(q0)) f.theta[static_cast<size_t>(q0)] = r;
      for (int i = 0; i < q0; ++i) f.theta[static_cast<size_t>(i)] = v[static_cast<size_t>(i)] / scale_of(i, r);
    } else {
      for (int i = 0; i < q0; ++i) f.theta[static_cast<size_t>(i)] = v[static_cast<size_t>(i)];
    }
  };
  const size_t packed = static_cast<size_t>(k) * (k + 1) / 2;
  std::vector<double> d(packed * nq, 0.0), est, up, down;
  const std::vector<double> none;
  bool ok = true;
  for (int i = 0; i < nq && ok; ++i) {
    const double h = 1e-5 * std::max(std::fabs(nat[static_cast<size_t>(i)]), std::sqrt(s2 > 0 ? s2 : 1.0) * 1e-3);
    std::vector<double> v = nat;
    v[static_cast<size_t>(i)] += h;
    if (profiled && v[static_cast<size_t>(q0)] <= 0) ok = false;
    set_natural(v);
    RmlMmeParts m = rml_mme_parts(s, in);
    combine(m, fixed_cov(s, m), none, in.p, L, k, Lz, B, q, &est, &up);
    v[static_cast<size_t>(i)] -= 2 * h;
    if (profiled && v[static_cast<size_t>(q0)] <= 0) ok = false;
    set_natural(v);
    m = rml_mme_parts(s, in);
    combine(m, fixed_cov(s, m), none, in.p, L, k, Lz, B, q, &est, &down);
    for (size_t e = 0; e < packed; ++e) d[static_cast<size_t>(i) * packed + e] = (up[e] - down[e]) / (2 * h);
  }
  f.theta = theta;
  s->sigma2 = s2;
  s->gForm = -1;
  if (!ok) return {};
  return d;
}

}  // namespace

bool rml_contrast_random_parts() {
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr) return false;
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next)
    if ((std::strncmp(st->keyword, "CONTRAST", 8) == 0 || std::strncmp(st->keyword, "ESTIMATE", 8) == 0) &&
        flag(st, kConFlagRandom) && count(st, kConRandom) > 0)
      return true;
  return false;
}

void rml_contrasts(RmlState* s, const Inference& in) {
  LevModel* m = s->fixedModel;
  const int p = in.p;
  const ModuleContext* ctx = qor_module_context();
  if (ctx == nullptr || m == nullptr) return;
  const double miss = qor_missing_value('.');
  LevSweepRecord alias{m, const_cast<double*>(in.alias.data()), const_cast<int16_t*>(in.swept.data()), 1e-8};
  std::vector<Result> contrasts, estimates;
  bool chiSq = false, limits = false;
  size_t conWidth = 1, estWidth = 1;
  RmlLinComb r;
  rml_request(s, in, &r);
  // CHISQ on any CONTRAST gives every row of the table its chi-square.
  // CL, or an ALPHA= within (0, 1), on any ESTIMATE gives every estimate
  // limits (at its own ALPHA=, 0.05 without one).
  bool anyChiSq = false, anyLimits = false;
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    anyChiSq = anyChiSq || (std::strncmp(st->keyword, "CONTRAST", 8) == 0 && flag(st, kConFlagClChisq));
    if (std::strncmp(st->keyword, "ESTIMATE", 8) == 0) {
      const double a = number(st, kConAlpha, 0);
      anyLimits = anyLimits || flag(st, kConFlagClChisq) || (a > 0 && a < 1);
    }
  }
  for (auto* st = static_cast<ParsedStatement*>(ctx->stmt_list); st != nullptr; st = st->next) {
    const bool contrast = std::strncmp(st->keyword, "CONTRAST", 8) == 0;
    if (!contrast && std::strncmp(st->keyword, "ESTIMATE", 8) != 0) continue;
    const char* what = contrast ? "CONTRAST" : "ESTIMATE";
    const bool randomPart = flag(st, kConFlagRandom) && count(st, kConRandom) > 0;
    const int nTerms = count(st, kConEffects);
    const int rows = contrast ? std::max(1, static_cast<int>(count(st, kConRowEnd))) : 1;
    std::vector<int16_t> effect;
    LevConRequest rq = part_request(s, st, m, rows, contrast, &effect, nTerms, kConCoef, kConCoefEnd, kConRowEnd, 1);
    if (nTerms > 0) zlevcnx(&rq, list<ParsedEffect*>(st, kConEffects));
    LevLMatrix* L = zlevcon(&rq);
    if (L == nullptr) {
      xpmlog(337, 801, contrast ? "CONTRAST" : "ESTIMATE");
      continue;
    }
    std::vector<int> bad(static_cast<size_t>(L->n_rows), 0);
    const int nonEstimable = zlevcke(L, &alias, number(st, kConSingular, 1e-4), bad.data());
    // The random part: rows over every column of the mixed-model equations.
    std::vector<double> random;  // rows x (B q): per row the blocks of every subject
    int blocksB = 0, qB = 0;
    if (randomPart) {
      if (!random_rows(s, st, rows, what, &random, &blocksB, &qB)) continue;
    }
    const double divisor = contrast ? 0 : number(st, kConDivisor, 0);
    if (divisor != 0) {
      for (long i = 0; i < static_cast<long>(L->n_rows) * p; ++i) L->rows[i] /= divisor;
      for (double& v : random) v /= divisor;
    }
    // The df: DF=, or that of the last effect named, or the residual df.
    double df = in.residualDf;
    // (zlevcnx gives the request its own array of effect indices.)
    if (nTerms > 0 && rq.effect[nTerms - 1] < m->n_effects) df = in.ddf[static_cast<size_t>(rq.effect[nTerms - 1])];
    const bool dfGiven = given(st, kConDf);
    if (dfGiven) df = number(st, kConDf, 0);
    Result res{};
    res.label.assign(list<char>(st, kConLabel) != nullptr ? list<char>(st, kConLabel) : "",
                     static_cast<size_t>(std::max(0, static_cast<int>(count(st, kConLabel)))));
    if (flag(st, kConFlagE)) {
      if (randomPart) {
        std::string title = message_text(24);
        const size_t at = title.find("%1s");
        if (at != std::string::npos) title.replace(at, 3, res.label);
        rml_coef_random(s, L->rows, L->n_rows, random, blocksB, title);
      } else {
        rmloutl(s, L, message_text(24), res.label, rml_fixed_cov(in, s->nFixedCols));
      }
    }
    rml_prior_keep(s, contrast ? kKeptContrast : kKeptEstimate, L->rows, L->n_rows, randomPart ? random.data() : nullptr,
                   blocksB * qB);
    const int k = L->n_rows;
    std::vector<double> est(static_cast<size_t>(k)), cov(static_cast<size_t>(k) * (k + 1) / 2),
        work(2 * static_cast<size_t>(std::max(k, p)) + 2);
    std::vector<char> status(static_cast<size_t>(std::max(k, p)) + 1);
    r.nRows = k;
    r.coef = L->rows;
    r.numDf = k;
    r.denDf = df;
    // With a random part the kernel evaluates the identity rows on the
    // combinations' own estimates and covariance.
    std::vector<double> mixedEst, mixedCov, mixedPhi, identity;
    RmlLinComb saved = r;
    std::vector<double> mixedDerivs;
    if (randomPart) {
      // The equations are over the fit's columns: so are the rows.
      const std::vector<double> fitRows = rml_fit_rows(in, L->rows, k);
      const std::vector<double> fitRandom = fit_random_rows(s, random, blocksB, qB);
      mixed_combination(s, in, fitRows.data(), k, fitRandom, blocksB, qB, &mixedEst, &mixedCov, &mixedPhi);
      identity.assign(static_cast<size_t>(k) * k, 0.0);
      for (int i = 0; i < k; ++i) identity[static_cast<size_t>(i) * k + i] = 1;
      r.nCols = k;
      r.coef = identity.data();
      r.beta = mixedEst.data();
      r.covB = mixedCov.data();
      r.nCovParm = 0;
      r.asyCov = r.dCov = r.adjCov = nullptr;
      // Satterthwaite and Kenward-Roger: the combinations' (unadjusted)
      // covariance differentiated with respect to the covariance
      // parameters; Kenward-Roger reads the unadjusted covariance itself.
      if (!dfGiven && in.method != 0 && in.derivs && !in.W.empty())
        mixedDerivs = combination_derivatives(s, in, fitRows.data(), k, fitRandom, blocksB, qB);
      if (!mixedDerivs.empty()) {
        r.nCovParm = in.q;
        r.asyCov = const_cast<double*>(in.W.data());
        r.dCov = mixedDerivs.data();
        r.dStride = k * (k + 1) / 2;
        if (in.method == 1) r.adjCov = mixedPhi.data();
      }
    }
    r.estOut = est.data();
    r.covOut = cov.data();
    r.work = work.data();
    r.sweepStatus = status.data();
    r.tMode = contrast ? 0 : 1;
    r.chiSq = contrast && anyChiSq;
    const double a = number(st, kConAlpha, 0);
    const bool cl = !contrast && anyLimits;
    r.cl = cl;
    r.alpha = a > 0 && a < 1 ? a : 0.05;
    const bool lower = flag(st, kConFlagLower), upper = flag(st, kConFlagUpper);
    res.sided = lower == upper ? 0 : (lower ? -1 : 1);
    r.sided = contrast ? 0 : res.sided;
    r.ddfMethod = dfGiven || (randomPart && mixedDerivs.empty()) ? 0 : in.method;
    r.fScale = 0;
    r.anovaF = contrast && !randomPart ? s->anovaF : 0;
    if (randomPart)
      rmllif(&r);
    else
      rml_lif_given(&r, in.centring);
    if (randomPart) {
      const RmlLinComb result = r;
      r = saved;
      r.numDf = result.numDf;
      r.denDf = result.denDf;
      r.chiSqValue = result.chiSqValue;
      r.stat = result.stat;
      r.probChiSq = result.probChiSq;
      r.prob = result.prob;
      r.estimate = result.estimate;
      r.stdErr = result.stdErr;
      r.alpha = result.alpha;
      r.lower = result.lower;
      r.upper = result.upper;
      r.chiSq = result.chiSq;
      r.ordStat = result.ordStat;
      r.ordChiSq = result.ordChiSq;
    }
    res.numDf = r.numDf;
    res.denDf = r.denDf;
    res.chiSq = r.chiSqValue;
    res.f = r.stat;
    res.probChiSq = r.probChiSq;
    res.probF = r.prob;
    res.estimate = r.estimate;
    res.stdErr = r.stdErr;
    res.t = r.stat;
    res.probT = r.prob;
    res.alpha = cl ? r.alpha : miss;
    res.lower = cl ? r.lower : miss;
    res.upper = cl ? r.upper : miss;
    res.ordStat = r.ordinates ? r.ordStat : miss;
    res.ordChiSq = r.ordinates && r.chiSq ? r.ordChiSq : miss;
    res.anovaNumDf = r.anovaF ? r.anovaNumDf : miss;
    res.anovaDenDf = r.anovaF ? r.anovaDenDf : miss;
    res.anovaF = r.anovaF ? r.anovaFValue : miss;
    res.anovaProbF = r.anovaF ? r.anovaProbF : miss;
    r.anovaF = 0;
    if (nonEstimable > 0) {
      res.estimate = res.stdErr = res.chiSq = res.f = res.t = res.probChiSq = res.probF = res.probT = miss;
      res.lower = res.upper = res.alpha = res.numDf = res.denDf = miss;
      res.ordStat = res.ordChiSq = res.anovaNumDf = res.anovaDenDf = res.anovaF = res.anovaProbF = miss;
    }
    if (contrast) {
      chiSq = chiSq || r.chiSq;
      conWidth = std::max(conWidth, res.label.size());
      contrasts.push_back(res);
    } else {
      limits = limits || cl;
      estWidth = std::max(estWidth, res.label.size());
      estimates.push_back(res);
    }
  }
  Result x{};
  if (!estimates.empty()) {
    bool mixed = false;
    for (const Result& e : estimates) mixed = mixed || e.sided != estimates[0].sided;
    std::vector<char> label(estWidth + 1, ' ');
    char tails[6] = "Both ";
    table_begin(s, "Estimates", 26);
    text_column(s, "Label", 27, label.data(), static_cast<int>(estWidth));
    double_column(s, "Estimate", 228, &x.estimate);
    double_column(s, "StdErr", 229, &x.stdErr);
    double_column(s, "DF", 262, &x.denDf);
    double_column(s, "tValue", 257, &x.t);
    if (mixed) text_column(s, "Tails", 215, tails, 5);
    const int sided = estimates[0].sided;
    double_column(s, "Probt", mixed ? 28 : (sided == 0 ? 258 : (sided < 0 ? 29 : 30)), &x.probT);
    if (s->ordOption) double_column(s, "Ordt", 259, &x.ordStat);
    if (limits) {
      double_column(s, "Alpha", 233, &x.alpha);
      double_column(s, "Lower", 234, &x.lower);
      double_column(s, "Upper", 235, &x.upper);
    }
    table_open(s, "Zoru.Remla.Estimates");
    for (const Result& e : estimates) {
      x = e;
      std::fill(label.begin(), label.end(), ' ');
      std::memcpy(label.data(), e.label.data(), e.label.size());
      std::memcpy(tails, e.sided < 0 ? "Lower" : (e.sided > 0 ? "Upper" : "Both "), 5);
      table_row(s);
    }
    table_close(s);
  }
  if (!contrasts.empty()) {
    std::vector<char> label(conWidth + 1, ' ');
    table_begin(s, "Contrasts", 25);
    text_column(s, "Label", 27, label.data(), static_cast<int>(conWidth));
    double_column(s, "NumDF", 362, &x.numDf);
    double_column(s, "DenDF", 256, &x.denDf);
    if (chiSq) double_column(s, "ChiSq", 363, &x.chiSq);
    double_column(s, "FValue", 364, &x.f);
    if (chiSq) double_column(s, "ProbChiSq", 365, &x.probChiSq);
    if (chiSq && s->ordOption) double_column(s, "OrdChiSq", 366, &x.ordChiSq);
    double_column(s, "ProbF", 367, &x.probF);
    if (s->ordOption) double_column(s, "OrdF", 368, &x.ordStat);
    if (s->anovaF) {
      double_column(s, "ANOVANumDF", 780, &x.anovaNumDf);
      double_column(s, "ANOVADenDF", 781, &x.anovaDenDf);
      double_column(s, "ANOVAFValue", 782, &x.anovaF);
      double_column(s, "ANOVAProbF", 783, &x.anovaProbF);
    }
    table_open(s, "Zoru.Remla.Contrasts");
    for (const Result& c : contrasts) {
      x = c;
      std::fill(label.begin(), label.end(), ' ');
      std::memcpy(label.data(), c.label.data(), c.label.size());
      table_row(s);
    }
    table_close(s);
  }
}
