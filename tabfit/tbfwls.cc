// The weighted-least-squares fit of the response functions: per population
// the builders give S^-1 and the design block, X'S^-1X and X'S^-1F are
// accumulated in the augmented normal matrix A, and sweeping A leaves the
// estimates b in its solution row, the residual chi-square Q in its corner
// and Cov(b) in its leading block. RESTRICT values are imposed afterwards by
// the usual correction of b through the restriction rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "frame/wobmth.h"
#include "numeric/zchol.h"
#include "numeric/zreltol.h"
#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"
#include "tabfit/tbfstmt.h"

using namespace tbfs;

std::vector<double> tbf_diagonal(const double* a, int n) {
  std::vector<double> d(static_cast<size_t>(std::max(n, 0)));
  for (int k = 0; k < n; ++k) d[static_cast<size_t>(k)] = a[pk(k, k)];
  return d;
}

int tbf_sweep(double* a, int k, int n, char* status, double* work, double tol, const std::vector<double>& diag0) {
  const double size = static_cast<size_t>(k) < diag0.size() ? diag0[static_cast<size_t>(k)] : 0.0;
  return zsweep(a, k, n, status, work, zreltol(tol, size));
}

namespace {

// The intercept positions that are never estimated (NOINT without a design
// matrix): q of them, or g with shared columns.
int unestimated(const TbfProc* t) {
  const TbfModel& m = t->m;
  if (t->intercept || m.directDesign) return 0;
  return m.sharedColumns ? std::max(m.gInt, 1) : m.q;
}

void replaced_zero_note(TbfProc* t) {
  const TbfModel& m = t->m;
  void* text;
  if (t->ipfInUse) {
    text = otbmsgs(232, 52, m.zeroCells);
  } else {
    text = otbmsgs(232, 33, m.zeroCells);
    if (m.defaultLogits) text = otbtxts("%k %k", 5, text, otbmsg(0, t->mlRequest ? 34 : 35));
  }
  OtbArgument note[] = {otb_int(371, 1), otb_address(577, kOtbHandle, text), otb_char(273, 'l')};
  tbf_call(t->manager, kOtbNote, 3, note);
}

// X'S^-1X (the accumulated block of A, in the model's own parameters) as a
// matrix table.
void print_xpx(TbfProc* t, const TbfCentring& centring) {
  const TbfModel& m = t->m;
  const int s = unestimated(t);
  const int n = m.P - s;
  if (n <= 0) return;
  std::vector<double> A(m.A, m.A + static_cast<size_t>(m.P) * (m.P + 1) / 2);
  tbf_uncentre_normal(centring, A.data(), m.P);
  std::vector<double> full(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) full[static_cast<size_t>(i) * n + j] = A[static_cast<size_t>(pk(i + s, j + s))];
  std::vector<OtbArgument> a = {otb_address(144, kOtbObject, nullptr),
                                otb_address(138, kOtbHandle, otbtxt("XPX", 3)),
                                otb_address(296, kOtbHandle, otbmsg(0, 197)),
                                otb_address(339, kOtbHandle, otbtxt("Zoru.Tabfit.XPX", -1)),
                                otb_int(366, 1), otb_int(280, 1), otb_int(278, 10),
                                otb_address(389, kOtbDoubles, full.data()), otb_int(390, n), otb_int(391, n),
                                otb_string(105, "ru", 2)};
  if (m.labels != nullptr && m.labelCount >= n)
    for (int key : {409, 399}) {
      a.push_back(otb_address(static_cast<uint16_t>(key), kOtbCharRef, m.labels));
      a.push_back(otb_int(static_cast<uint16_t>(key + 1), m.labelWidth));
      a.push_back(otb_int(static_cast<uint16_t>(key + 2), 5));
    }
  tbf_call(t->manager, kOtbMatrix, static_cast<int>(a.size()), a.data());
}

// Sweeps the accumulated normal matrix A: the estimates in its solution row
// (with RESTRICT's values v imposed), the residual chi-square in its corner
// and the covariance in its leading block, in the model's own parameters.
// With `base` (a fit on residuals) the solution is the correction of base,
// and RESTRICT holds base plus it at v.
void solve(TbfProc* t, const TbfCentring& centring, const std::vector<int>& rParm, const std::vector<double>& rValue,
           const std::vector<double>& base) {
  auto at = [&](int j) { return base.empty() ? 0.0 : base[static_cast<size_t>(j)]; };
  TbfModel& m = t->m;
  const int P = m.P;
  const int R = m.R;
  const int order = P + 1 + R;
  const int s = unestimated(t);
  double* A = m.A;
  char* status = m.status;
  double* refDiag = m.refDiag;
  // RESTRICT: a copy of X'S^-1X swept on the free parameters gives the
  // covariance of the restricted estimates.
  if (!rParm.empty()) {
    double* copy = m.restrictWork;
    for (long e = 0; e < static_cast<long>(P) * (P + 1) / 2; ++e) copy[e] = A[e];
    std::memset(status, '0', static_cast<size_t>(order));
    for (int k = 0; k < R; ++k) {
      const int row = P + 1 + k;
      for (int j = 0; j <= row; ++j) A[pk(row, j)] = 0;
      A[pk(row, rParm[static_cast<size_t>(k)])] = 1;
      status[rParm[static_cast<size_t>(k)]] = '3';
    }
    for (int k = 0; k < s; ++k) copy[pk(k, k)] = 0;
    const std::vector<double> diag = tbf_diagonal(copy, P);
    for (int k = 0; k < P; ++k)
      if (status[k] == '0') tbf_sweep(copy, k, P, status, refDiag, 1e-8, diag);
    for (int k = 0; k < P; ++k)
      if (status[k] != '1')
        for (int j = 0; j < P; ++j) copy[pk(k, j)] = 0;
  }
  // The main sweep.
  std::memset(status, '0', static_cast<size_t>(order));
  status[order] = '\0';
  for (int k = 0; k < s; ++k) A[pk(k, k)] = 0;
  const std::vector<double> diag = tbf_diagonal(A, P);
  for (int k = 0; k < P; ++k) {
    tbf_sweep(A, k, order, status, refDiag, 1e-8, diag);
    if (status[k] == '0')
      for (int j = 0; j < order; ++j) A[pk(k, j)] = 0;
  }
  if (R > 0 && !rParm.empty()) {
    // M = L (X'S^-1X)^- L', d = L b - v; b -= (swept rows) u with M u = d.
    std::vector<double> M(static_cast<size_t>(R) * (R + 1) / 2), d(static_cast<size_t>(R)), u;
    for (int a = 0; a < R; ++a)
      for (int b = 0; b <= a; ++b) M[static_cast<size_t>(pk(a, b))] = -A[pk(P + 1 + a, P + 1 + b)];
    double* b = A + static_cast<long>(P) * (P + 1) / 2;
    for (int k = 0; k < R; ++k) {
      const int j = rParm[static_cast<size_t>(k)];
      d[static_cast<size_t>(k)] = b[j] + at(j) - rValue[static_cast<size_t>(k)];
      status[j] = rValue[static_cast<size_t>(k)] != 0 ? '3' : '4';
    }
    // M is solved scaled to a unit diagonal, so that each pivot is judged
    // against the variance of its own restricted parameter.
    std::vector<double> scale(static_cast<size_t>(R));
    for (int a = 0; a < R; ++a) {
      const double v = M[static_cast<size_t>(pk(a, a))];
      scale[static_cast<size_t>(a)] = v > 0 ? 1 / std::sqrt(v) : 0;
    }
    for (int a = 0; a < R; ++a)
      for (int c = 0; c <= a; ++c) M[static_cast<size_t>(pk(a, c))] *= scale[static_cast<size_t>(a)] * scale[static_cast<size_t>(c)];
    u = d;
    for (int a = 0; a < R; ++a) u[static_cast<size_t>(a)] *= scale[static_cast<size_t>(a)];
    std::vector<double> work(static_cast<size_t>(R));
    znndsol(R, M.data(), work.data(), 1, u.data(), 1e-8);
    for (int a = 0; a < R; ++a) u[static_cast<size_t>(a)] *= scale[static_cast<size_t>(a)];
    double q = 0;
    for (int k = 0; k < R; ++k) q += u[static_cast<size_t>(k)] * d[static_cast<size_t>(k)];
    for (int i = 0; i < P; ++i) {
      double c = 0;
      for (int k = 0; k < R; ++k) c += A[pk(P + 1 + k, i)] * u[static_cast<size_t>(k)];
      b[i] -= c;
    }
    for (int k = 0; k < R; ++k) {
      const int j = rParm[static_cast<size_t>(k)];
      b[j] = rValue[static_cast<size_t>(k)] - at(j);
    }
    b[P] += q;
    const double* copy = m.restrictWork;
    for (long e = 0; e < static_cast<long>(P) * (P + 1) / 2; ++e) A[e] = copy[e];
  }
  tbf_keep_centring(t, centring, A);
  tbf_keep_centred_solution(t, A + static_cast<long>(P) * (P + 1) / 2);
  tbf_uncentre(t, centring, A);
}

}  // namespace

int tbfwls(TbfProc* t) {
  TbfModel& m = t->m;
  const int P = m.P;
  const int R = m.R;
  const int order = P + 1 + R;
  double* A = m.A;
  // A starts from zero, also when IPF runs this fit after an earlier one.
  std::fill(A, A + static_cast<size_t>(order) * (order + 1) / 2, 0.0);
  m.population = 0;
  m.singular = 0;
  m.singularPopulation = 0;
  m.sumW = m.sumWF = m.sumFWF = 0;
  const bool designTable = t->designTable && t->printing && t->manager != nullptr;
  if (designTable) tbfprlx(t, 0);
  const int s = unestimated(t);
  // RESTRICT's parameters and values.
  std::vector<int> rParm;
  std::vector<double> rValue;
  if (R > 0 && t->restrict != nullptr) {
    const double* parms = slot_list<const double>(t->restrict, kRestrictParms);
    const double* values = slot_list<const double>(t->restrict, kRestrictValues);
    for (int k = 0; k < R; ++k) {
      rParm.push_back(static_cast<int>(parms[k]) - 1 + s);
      rValue.push_back(values[k]);
    }
  }
  TbfCentring centring;
  tbf_centring_start(t, centring, rParm);
  // Per population S^-1 (packed) and F, for the refinement below.
  const int q = m.q;
  const size_t stride = static_cast<size_t>(q) * (q + 1) / 2 + static_cast<size_t>(q);
  std::vector<double> kept;
  kept.reserve(stride * static_cast<size_t>(std::max(t->populationCount, 1)));
  int number = 0;
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    ++number;
    m.population = number;
    if (m.kind != kFnRead)
      if (const int rc = tbfbldp(t, pop); rc != 0) return rc;
    if (m.defaultLogits) {
      if (const int rc = tbffstd(t); rc != 0) return rc;
    } else {
      if (m.kind != kFnRead)
        if (const int rc = tbfbldf(t); rc != 0) return rc;
      if (const int rc = tbfblds(t); rc != 0) return rc;
    }
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) kept.push_back(m.wstar[pk(i, j)]);
    kept.insert(kept.end(), m.F, m.F + q);
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    if (designTable) tbf_design_append(t);
    tbf_centre_design(t, centring);
    if (!m.singular) {
      tbfcpxx(t);
      tbfcpxf(t, next_of(pop) == nullptr);
    }
  }
  if (t->cov && t->printing) tbf_cov_table_end(t);
  if (designTable && (m.responseDf != 0 || t->intercept || m.effectCount != 0 || !t->cov)) {
    tbfprlx(t, 1);
    tbfprl3(t);
  }
  if (m.singular) {
    xpmlog(232, 32, m.singularPopulation);
    return kExitSetup;
  }
  if (t->printing && t->manager != nullptr && m.zeroCells > 0) replaced_zero_note(t);
  if (t->xpx && t->printing && t->manager != nullptr) print_xpx(t, centring);
  const double fsf = A[pk(P, P)];
  std::vector<double> normal(A, A + static_cast<size_t>(P) * (P + 1) / 2);
  solve(t, centring, rParm, rValue, {});
  // Functions far from the fit's own values (MEANS of scores + 1e8, READ
  // functions + 1e8) leave the residual chi-square, F'S^-1F less its fitted
  // part, to a difference of nearly equal sums. When it falls below 1e-4 of
  // F'S^-1F, the fit is made again on the residuals e = F - X b of each
  // population (S^-1 and F as kept, X built again), whose sums keep their
  // digits; its solution corrects b and its corner is the residual
  // chi-square.
  double* b = A + static_cast<long>(P) * (P + 1) / 2;
  if (!(b[P] <= 1e-4 * fsf)) return 0;
  const std::vector<double> first(b, b + P);
  std::vector<double> firstCentred;
  if (m.centredSolution) firstCentred.assign(m.centredBeta, m.centredBeta + P);
  std::fill(A, A + static_cast<size_t>(order) * (order + 1) / 2, 0.0);
  std::copy(normal.begin(), normal.end(), A);
  std::vector<double> e(static_cast<size_t>(q));
  number = 0;
  for (auto* pop = static_cast<const TbfPopulation*>(t->populations); pop != nullptr; pop = next_of(pop)) {
    const double* Sinv = kept.data() + stride * static_cast<size_t>(number);
    const double* F = Sinv + stride - static_cast<size_t>(q);
    ++number;
    m.population = number;
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    for (int j = 0; j < q; ++j) {
      double fit = 0;
      if (m.sharedColumns || m.directDesign)
        for (int a = 0; a < m.c && a < P; ++a) fit += m.design[static_cast<size_t>(j) * m.c + a] * first[static_cast<size_t>(a)];
      else
        for (int a = 0; a < m.c; ++a) fit += m.design[a] * first[static_cast<size_t>(a) * q + j];
      e[static_cast<size_t>(j)] = F[j] - fit;
    }
    // W* of the residuals: S^-1, S^-1 e and -e'S^-1e.
    double* W = m.wstar;
    double ese = 0;
    for (int i = 0; i < q; ++i) {
      double se = 0;
      for (int j = 0; j < q; ++j) se += Sinv[pk(i, j)] * e[static_cast<size_t>(j)];
      for (int j = 0; j <= i; ++j) W[pk(i, j)] = Sinv[pk(i, j)];
      W[pk(q, i)] = se;
      ese += e[static_cast<size_t>(i)] * se;
    }
    W[pk(q, q)] = -ese;
    tbf_centre_design(t, centring);
    tbfcpxf(t, next_of(pop) == nullptr);
  }
  solve(t, centring, rParm, rValue, first);
  for (int k = 0; k < P; ++k) b[k] += first[static_cast<size_t>(k)];
  // The centred solution kept is the first one's plus its correction.
  if (m.centredSolution && !firstCentred.empty()) {
    for (int k = 0; k < P; ++k) firstCentred[static_cast<size_t>(k)] += m.centredBeta[k];
    tbf_keep_centred_solution(t, firstCentred.data());
  } else {
    m.centredSolution = 0;
  }
  return 0;
}
