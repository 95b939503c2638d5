// The Type III analysis of a TIMEFIT or DOSRES fit: for every effect after
// the intercept the rows of its Type III hypothesis (from the general form
// of the estimable functions of the design, built from the least-squares
// X'X of the starting values and brought back to the covariates' own units)
// and the Wald statistic of those rows at the estimates and their
// covariance, in the Type3Analysis table. The hypotheses are those of the
// design in the covariates' own units: the centring and scaling the fit
// uses change none of them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevhyp.h"
#include "classlib/zwaldqf.h"
#include "frame/missing.h"
#include "frame/otbreq.h"
#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zpgx2.h"
#include "numeric/zreltol.h"
#include "timefit/tmfint.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace

namespace tmf {

std::vector<double> estimable_basis(const TmfProc* proc, std::vector<int8_t>* aliased) {
  const int p = proc->groupModel->n_columns;
  const bool hasInt = !proc->noInt;
  const double* c = proc->covCentre;
  const double* s = proc->covScale;
  // Which columns are aliased, and how each aliased column is made of the
  // columns before it, are found on the centred and scaled X'X the fit
  // used, where the pivots are well conditioned: column i of the design in
  // the covariates' own units is s_i x*_i + c_i (the intercept column), and
  // the columns 0 .. i span the same space in either metric, so the aliased
  // set is the same. Each pivot is judged against its own diagonal before
  // any sweep, so the test does not depend on the covariates' units.
  std::vector<double> A(proc->xpxCopy, proc->xpxCopy + pk(p, 0));
  std::vector<double> diag(static_cast<size_t>(p));
  for (int i = 0; i < p; ++i) diag[static_cast<size_t>(i)] = A[static_cast<size_t>(pk(i, i))];
  std::vector<char> st(static_cast<size_t>(p) + 1, '0');
  st[static_cast<size_t>(p)] = '\0';
  if (!hasInt && p > 0) st[0] = '*';
  std::vector<double> work(static_cast<size_t>(p) + 1);
  for (int i = 0; i < p; ++i) {
    if (st[static_cast<size_t>(i)] != '0') continue;
    const double tol = zreltol(proc->singularTol, diag[static_cast<size_t>(i)]);
    if (diag[static_cast<size_t>(i)] > 0) zsweep(A.data(), i, p, st.data(), work.data(), tol);
  }
  aliased->assign(static_cast<size_t>(p), 0);
  for (int i = 0; i < p; ++i) (*aliased)[static_cast<size_t>(i)] = st[static_cast<size_t>(i)] == '1' ? 0 : 1;

  // The general form of the estimable functions in that metric: row j of a
  // column that is not aliased is e_j plus, at each aliased column i after
  // it, the coefficient of x*_j in x*_i.
  std::vector<double> G(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0);
  auto g = [&](int j, int i) -> double& { return G[static_cast<size_t>(j) * static_cast<size_t>(p) + static_cast<size_t>(i)]; };
  for (int j = 0; j < p; ++j) {
    if ((*aliased)[static_cast<size_t>(j)] != 0) continue;
    g(j, j) = 1;
    for (int i = j + 1; i < p; ++i)
      if ((*aliased)[static_cast<size_t>(i)] != 0) g(j, i) = A[static_cast<size_t>(pk(j, i))];
  }

  // Back to the covariates' own units. The parameters of the two metrics
  // are b*_m = b_m + sum of c_k b_k over the columns k whose centre is
  // taken through column m (the intercept for a continuous effect, a
  // level's column for one crossed with CLASS variables) and b*_k = s_k
  // b_k, so a function L* b* is (L* M) b with M(m_k, k) = c_k and M(k, k)
  // = s_k. The rows L* M span the estimable functions of b; the general
  // form there is the basis of that span with the identity at the columns
  // that are not aliased: row k (k >= 1) is its L* M row over s_k, and a
  // row that holds c_k at a column k that is not aliased loses c_k times
  // row k.
  std::vector<double> basis(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0);
  auto b = [&](int j, int i) -> double& { return basis[static_cast<size_t>(j) * static_cast<size_t>(p) + static_cast<size_t>(i)]; };
  const bool centred = hasInt && p > 0 && (*aliased)[0] == 0;
  const int32_t* mg = proc->covMargin;
  for (int j = 0; j < p; ++j) {
    if ((*aliased)[static_cast<size_t>(j)] != 0) continue;
    for (int k = 0; k < p; ++k) {
      double v = g(j, k) * (k == 0 ? 1.0 : s[k]);
      if (centred && k > 0 && c[k] != 0) v += g(j, mg[k]) * c[k];
      b(j, k) = v;
    }
  }
  for (int j = 1; j < p; ++j)
    if ((*aliased)[static_cast<size_t>(j)] == 0)
      for (int k = 0; k < p; ++k) b(j, k) /= s[j];
  if (centred)
    for (int k = 1; k < p; ++k) {
      if ((*aliased)[static_cast<size_t>(k)] != 0) continue;
      for (int j = 0; j < p; ++j) {
        if (j == k || (*aliased)[static_cast<size_t>(j)] != 0 || b(j, k) == 0) continue;
        const double f = b(j, k);
        for (int i = 0; i < p; ++i) b(j, i) -= f * b(k, i);
        b(j, k) = 0;
      }
    }
  // Exact zeros and ones where the form has them. A coefficient whose term
  // is negligible beside the row's own (|b_jk| |x_j| <= 1e-9 |x_k|, with
  // the columns' norms in their own units) is rounding of an exact 0 that
  // the change of units magnified: it would tie hypotheses together that
  // have nothing in common.
  std::vector<double> norm(static_cast<size_t>(p));
  for (int k = 0; k < p; ++k) {
    double d = proc->xpxCopy[pk(k, k)];
    if (k > 0) {
      d *= s[k] * s[k];
      const int m = mg[k];
      if (hasInt && c[k] != 0)
        d += 2 * c[k] * s[k] * proc->xpxCopy[pk(k, m)] + c[k] * c[k] * proc->xpxCopy[pk(m, m)];
    }
    norm[static_cast<size_t>(k)] = d > 0 ? std::sqrt(d) : 0.0;
  }
  for (int j = 0; j < p; ++j) {
    if ((*aliased)[static_cast<size_t>(j)] != 0) continue;
    for (int k = 0; k < p; ++k) {
      if ((*aliased)[static_cast<size_t>(k)] == 0) {
        b(j, k) = j == k ? 1.0 : 0.0;
      } else if (std::fabs(b(j, k)) * norm[static_cast<size_t>(j)] <= zreltol(1e-9, norm[static_cast<size_t>(k)])) {
        b(j, k) = 0;
      }
    }
  }
  return basis;
}

}  // namespace tmf

int tmfss3(TmfProc* proc) {
  LevModel* lev = proc->groupModel;
  const int p = lev->n_columns;
  const int pc = proc->parmCount;
  if (lev->n_effects < 2) return 0;
  std::vector<int8_t> aliased;
  const std::vector<double> basis = tmf::estimable_basis(proc, &aliased);

  // The covariance (packed, order parmCount) unpacked for the Wald forms.
  std::vector<double> C(static_cast<size_t>(pc) * pc);
  for (int i = 0; i < pc; ++i)
    for (int j = 0; j < pc; ++j) C[static_cast<size_t>(i) * pc + j] = proc->hessian[pk(i, j)];
  const double* b = proc->estimates;

  const int width = proc->effectNameWidth + 7;
  std::vector<char> variable(static_cast<size_t>(width), ' ');
  int32_t df = 0;
  double chi = 0, prob = 0;
  void* t = lmfotb::create_table(proc->otbManager, "Type3Analysis", otbmsg(0, 356));
  OtbArgument vc[] = {otb_int(103, kOtbCharRef), lmfotb::handle(138, otbtxt("Variable", -1)),
                      otb_int(289, width), otb_address(285, kOtbCell, variable.data())};
  qor_otb_call(t, kOtbColumn, 4, vc);
  lmfotb::int_column(t, "DF", &df);
  lmfotb::double_column(t, "WaldChiSq", &chi);
  lmfotb::double_column(t, "ProbChiSq", &prob);
  void* open = lmfotb::open_table(proc->otbManager, t, "Zoru.Timefit.Type3Analysis");

  std::vector<double> work;
  std::vector<int16_t> active(static_cast<size_t>(p));
  for (int e = proc->noInt ? 0 : 1; e < lev->n_effects; ++e) {
    std::string name = lev->effects[e].name;
    if (e == proc->doseEffect && proc->doseTransform == 2) name = "Log10(" + name + ")";
    if (e == proc->doseEffect && proc->doseTransform == 1) name = "Ln(" + name + ")";
    std::fill(variable.begin(), variable.end(), ' ');
    std::memcpy(variable.data(), name.data(), std::min(name.size(), variable.size()));

    work = basis;
    for (int i = 0; i < p; ++i) active[static_cast<size_t>(i)] = aliased[static_cast<size_t>(i)] == 0 ? 1 : 0;
    RmlHypWork hw{};
    hw.model = lev;
    hw.matrix = work.data();
    hw.active = active.data();
    hw.tolerance = 1e-8;
    const RmlHypRows* L = rmllevs(3, e, &hw, proc->groupPool);
    if (L == nullptr || L->k == 0) continue;
    const int r = L->k;
    // The rows over every parameter (the ancillary ones get 0), then the
    // Wald form (L b)' (L C L')^- (L b) with its rank.
    std::vector<double> M(static_cast<size_t>(r) * r), v(static_cast<size_t>(r)), lc(static_cast<size_t>(pc));
    for (int i = 0; i < r; ++i) {
      const double* li = L->rows + static_cast<size_t>(i) * p;
      double lb = 0;
      for (int k = 0; k < p; ++k) lb += li[k] * b[k];
      v[static_cast<size_t>(i)] = lb;
      for (int k = 0; k < pc; ++k) {
        double sum = 0;
        for (int j = 0; j < p; ++j) sum += C[static_cast<size_t>(k) * pc + j] * li[j];
        lc[static_cast<size_t>(k)] = sum;
      }
      for (int j = 0; j <= i; ++j) {
        const double* lj = L->rows + static_cast<size_t>(j) * p;
        double sum = 0;
        for (int k = 0; k < p; ++k) sum += lj[k] * lc[static_cast<size_t>(k)];
        M[static_cast<size_t>(i) * r + j] = M[static_cast<size_t>(j) * r + i] = sum;
      }
    }
    int32_t rank = 0;
    const double w = zwaldqf(std::move(M), v, r, proc->singularTol, &rank);
    df = rank;
    // A form below 0 (cancellation) or without degrees of freedom is no test.
    if (rank < 1 || !(w >= 0)) {
      chi = prob = proc->missingValue;
    } else {
      chi = w;
      prob = zpgx2(std::min(w, 1e300), rank);
    }
    lmfotb::emit_row(t);
  }
  lmfotb::close_table(proc->otbManager, t, open);
  return 0;
}
