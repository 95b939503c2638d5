// The fits' columns taken about a reference population. A DIRECT variable
// far from 0 (x + 1e8) makes its column nearly a multiple of the intercept's:
// X'S^-1X then holds the column's spread only in its last digits, and the
// sweep calls it redundant. Each design column is therefore accumulated
// minus its value at the first population, through the intercept column of
// its function (a change of parameters, b = C b'); after the sweep the
// estimates and their covariance are turned back, so that every later step
// sees the model's own parameters.
#include <algorithm>
#include <vector>

#include "tabfit/tbfint.h"
#include "tabfit/tbfmodel.h"

namespace {

// The intercept parameters: one per function, or g with shared columns.
int intercept_count(const TbfModel& m) { return m.sharedColumns ? std::max(m.gInt, 1) : m.q; }

}  // namespace

bool tbf_centring_start(TbfProc* t, TbfCentring& c, const std::vector<int>& fixed) {
  const TbfModel& m = t->m;
  c = TbfCentring{};
  if (!t->intercept || m.directDesign) return false;
  const int intercepts = intercept_count(m);
  for (int k : fixed)
    if (k >= 0 && k < intercepts) return false;
  c.active = true;
  return true;
}

namespace {

// The reference's size: c values, or g rows of c with shared columns.
size_t reference_size(const TbfModel& m) {
  return static_cast<size_t>(m.sharedColumns ? std::max(m.gInt, 1) : 1) * static_cast<size_t>(m.c);
}

// The changes of parameters that the reference design makes.
void make_moves(const TbfModel& m, TbfCentring& c) {
  c.moves.clear();
  if (!m.sharedColumns) {
    for (int a = 1; a < m.c; ++a)
      if (c.columnRef[static_cast<size_t>(a)] != 0)
        for (int i = 0; i < m.q; ++i) c.moves.push_back({i, a * m.q + i, c.columnRef[static_cast<size_t>(a)]});
    return;
  }
  const int g = std::max(m.gInt, 1);
  for (int u = 0; u < g && u < m.q; ++u)
    for (int a = g; a < m.c; ++a) {
      const double v = c.columnRef[static_cast<size_t>(u) * m.c + a];
      if (v != 0) c.moves.push_back({u, a, v});
    }
}

}  // namespace

void tbf_centre_design(TbfProc* t, TbfCentring& c) {
  if (!c.active) return;
  const TbfModel& m = t->m;
  double* X = m.design;
  if (!m.sharedColumns) {
    // One row x of c values, the intercept first; parameter (a, i) is a q + i.
    if (c.columnRef.empty()) {
      c.columnRef.assign(X, X + m.c);
      c.columnRef[0] = 0;
      make_moves(m, c);
    }
    for (int a = 1; a < m.c; ++a) X[a] -= c.columnRef[static_cast<size_t>(a)];
    return;
  }
  // q rows of c values; the intercept of row i is column i % g.
  const int g = std::max(m.gInt, 1);
  if (c.columnRef.empty()) {
    c.columnRef.assign(static_cast<size_t>(g) * m.c, 0.0);
    for (int u = 0; u < g && u < m.q; ++u)
      for (int a = g; a < m.c; ++a) c.columnRef[static_cast<size_t>(u) * m.c + a] = X[static_cast<size_t>(u) * m.c + a];
    make_moves(m, c);
  }
  for (int i = 0; i < m.q; ++i)
    for (int a = g; a < m.c; ++a)
      X[static_cast<size_t>(i) * m.c + a] -= c.columnRef[static_cast<size_t>(i % g) * m.c + a];
}

void tbf_uncentre(const TbfProc* t, const TbfCentring& c, double* A) {
  if (!c.active) return;
  const int P = t->m.P;
  // The covariance block: C V C', with C = I - sum of m e_u e_a'.
  std::vector<double> V(static_cast<size_t>(P) * P);
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < P; ++j) V[static_cast<size_t>(i) * P + j] = A[pk(i, j)];
  for (const TbfCentring::Move& mv : c.moves)
    for (int j = 0; j < P; ++j) V[static_cast<size_t>(mv.intercept) * P + j] -= mv.by * V[static_cast<size_t>(mv.column) * P + j];
  for (const TbfCentring::Move& mv : c.moves)
    for (int i = 0; i < P; ++i) V[static_cast<size_t>(i) * P + mv.intercept] -= mv.by * V[static_cast<size_t>(i) * P + mv.column];
  for (int i = 0; i < P; ++i)
    for (int j = 0; j <= i; ++j) A[pk(i, j)] = V[static_cast<size_t>(i) * P + j];
  // The solution row: b = C b'.
  double* b = A + static_cast<long>(P) * (P + 1) / 2;
  for (const TbfCentring::Move& mv : c.moves) b[mv.intercept] -= mv.by * b[mv.column];
}

void tbf_uncentre_normal(const TbfCentring& c, double* A, int n) {
  if (!c.active) return;
  // X = X' C^-1 with C^-1 = I + sum of m e_u e_a': X'X = C^-T (X'X)' C^-1.
  std::vector<double> M(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) M[static_cast<size_t>(i) * n + j] = A[pk(i, j)];
  for (const TbfCentring::Move& mv : c.moves)
    for (int j = 0; j < n; ++j) M[static_cast<size_t>(mv.column) * n + j] += mv.by * M[static_cast<size_t>(mv.intercept) * n + j];
  for (const TbfCentring::Move& mv : c.moves)
    for (int i = 0; i < n; ++i) M[static_cast<size_t>(i) * n + mv.column] += mv.by * M[static_cast<size_t>(i) * n + mv.intercept];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) A[pk(i, j)] = M[static_cast<size_t>(i) * n + j];
}

void tbf_keep_centring(TbfProc* t, const TbfCentring& c, const double* A) {
  TbfModel& m = t->m;
  if (!c.active || c.columnRef.size() != reference_size(m)) {
    tbf_forget_centring(t);
    return;
  }
  const size_t nref = reference_size(m), ncov = static_cast<size_t>(m.P) * (m.P + 1) / 2;
  if (m.centredRef == nullptr) m.centredRef = static_cast<double*>(tbf_alloc(t->groupPool, 8.0 * nref));
  if (m.centredCov == nullptr) m.centredCov = static_cast<double*>(tbf_alloc(t->groupPool, 8.0 * std::max<size_t>(ncov, 1)));
  if (m.centredRef == nullptr || m.centredCov == nullptr) {
    tbf_forget_centring(t);
    return;
  }
  std::copy(c.columnRef.begin(), c.columnRef.end(), m.centredRef);
  std::copy(A, A + ncov, m.centredCov);
}

void tbf_forget_centring(TbfProc* t) { t->m.centredRef = t->m.centredCov = nullptr; }

bool tbf_kept_centring(const TbfProc* t, TbfCentring& c) {
  const TbfModel& m = t->m;
  c = TbfCentring{};
  if (m.centredRef == nullptr || m.centredCov == nullptr) return false;
  c.active = true;
  c.columnRef.assign(m.centredRef, m.centredRef + reference_size(m));
  make_moves(m, c);
  return true;
}

void tbf_centre_solution(const TbfCentring& c, double* b) {
  if (!c.active) return;
  // b = C b' moved b[u] by -m b[a], with b[a] itself unmoved.
  for (const TbfCentring::Move& mv : c.moves) b[mv.intercept] += mv.by * b[mv.column];
}
