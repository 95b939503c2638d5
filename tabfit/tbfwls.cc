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

// X'S^-1X (the accumulated block of A) as a matrix table.
void print_xpx(TbfProc* t) {
  const TbfModel& m = t->m;
  const int s = unestimated(t);
  const int n = m.P - s;
  if (n <= 0) return;
  std::vector<double> full(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) full[static_cast<size_t>(i) * n + j] = m.A[pk(i + s, j + s)];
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
    if (!m.directDesign) tbfindf(t, pop);
    tbfbldx(t, pop);
    if (designTable) tbf_design_append(t);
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
  if (t->xpx && t->printing && t->manager != nullptr) print_xpx(t);
  const int s = unestimated(t);
  char* status = m.status;
  double* refDiag = m.refDiag;
  // RESTRICT: a copy of X'S^-1X swept on the free parameters gives the
  // covariance of the restricted estimates.
  std::vector<int> rParm;
  std::vector<double> rValue;
  if (R > 0 && t->restrict != nullptr) {
    const double* parms = slot_list<const double>(t->restrict, kRestrictParms);
    const double* values = slot_list<const double>(t->restrict, kRestrictValues);
    for (int k = 0; k < R; ++k) {
      rParm.push_back(static_cast<int>(parms[k]) - 1 + s);
      rValue.push_back(values[k]);
    }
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
      d[static_cast<size_t>(k)] = b[j] - rValue[static_cast<size_t>(k)];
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
    for (int k = 0; k < R; ++k) b[rParm[static_cast<size_t>(k)]] = rValue[static_cast<size_t>(k)];
    b[P] += q;
    const double* copy = m.restrictWork;
    for (long e = 0; e < static_cast<long>(P) * (P + 1) / 2; ++e) A[e] = copy[e];
  }
  return 0;
}
