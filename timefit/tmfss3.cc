// The Type III analysis of a TIMEFIT or DOSRES fit: for every effect after
// the intercept the rows of its Type III hypothesis (from the general form
// of the estimable functions of the design, built from the least-squares
// X'X of the starting values brought back to the covariates' own units)
// and the Wald statistic of those rows at the estimates and their
// covariance, in the Type3Analysis table.
#include <algorithm>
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
  // X'X in the covariates' own units: column i of the design is
  // s_i x*_i + c_i (the intercept column) of the centred and scaled one.
  std::vector<double> A(proc->xpxCopy, proc->xpxCopy + pk(p, 0));
  std::vector<double> col0(static_cast<size_t>(p));
  for (int i = 0; i < p; ++i) col0[static_cast<size_t>(i)] = A[static_cast<size_t>(pk(i, 0))];
  const double a00 = col0[0];
  for (int i = 1; i < p; ++i)
    for (int j = 1; j <= i; ++j) {
      double v = s[i] * s[j] * A[static_cast<size_t>(pk(i, j))];
      if (hasInt)
        v += c[j] * s[i] * col0[static_cast<size_t>(i)] + c[i] * s[j] * col0[static_cast<size_t>(j)] + c[i] * c[j] * a00;
      A[static_cast<size_t>(pk(i, j))] = v;
    }
  for (int i = 1; i < p; ++i) A[static_cast<size_t>(pk(i, 0))] = s[i] * col0[static_cast<size_t>(i)] + (hasInt ? c[i] * a00 : 0.0);

  // Sweep every pivot in order; a pivot that does not sweep is aliased, and
  // its column of the swept matrix expresses it by the columns before it.
  std::vector<char> st(static_cast<size_t>(p) + 1, '0');
  st[static_cast<size_t>(p)] = '\0';
  if (!hasInt && p > 0) st[0] = '*';
  std::vector<double> work(static_cast<size_t>(p) + 1);
  for (int i = 0; i < p; ++i) {
    if (st[static_cast<size_t>(i)] != '0') continue;
    const double aii = A[static_cast<size_t>(pk(i, i))];
    zsweep(A.data(), i, p, st.data(), work.data(), proc->singularTol * (aii > 0.0625 ? aii : 0.0625));
  }
  std::vector<double> basis(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0);
  aliased->assign(static_cast<size_t>(p), 0);
  for (int i = 0; i < p; ++i) {
    if (st[static_cast<size_t>(i)] == '1') {
      basis[static_cast<size_t>(i) * p + i] = 1;
    } else {
      (*aliased)[static_cast<size_t>(i)] = 1;
      for (int j = 0; j < i; ++j) basis[static_cast<size_t>(j) * p + i] = A[static_cast<size_t>(pk(j, i))];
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
