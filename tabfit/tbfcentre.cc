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

#include "frame/stmtrec.h"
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
  c.fixed = fixed;
  return true;
}

namespace {

// The reference's size: c values, or g rows of c with shared columns.
size_t reference_size(const TbfModel& m) {
  return static_cast<size_t>(m.sharedColumns ? std::max(m.gInt, 1) : 1) * static_cast<size_t>(m.c);
}

// Per design column of a model without shared columns: the column of the
// CLASS effect before it that an effect crossing the same CLASS variables
// with DIRECT variables matches column for column, or -1. Taken about the
// first population through the intercept, such a column is its CLASS
// column's code times a DIRECT value far from 0, nearly a multiple of that
// column; taken about the DIRECT value within the levels it keeps apart.
// group gets each such column's effect.
std::vector<int> crossed_margins(const TbfProc* t, std::vector<int>* group) {
  const TbfModel& m = t->m;
  std::vector<int> margin(static_cast<size_t>(m.c), -1);
  group->assign(static_cast<size_t>(m.c), -1);
  if (m.sharedColumns || m.gInt > 1 || m.directDesign || m.effects == nullptr || m.effectColumns == nullptr) return margin;
  auto plain = [](const ParsedEffect* e) {
    return e != nullptr && e->nested_count == 0 && e->valued_count == 0 && e->response == 0 && e->crossed_count > 0;
  };
  for (int k = 0; k < m.effectCount; ++k) {
    const ParsedEffect* e = m.effects[k].effect;
    if (!plain(e) || e->cont_count == 0) continue;
    bool direct = true;
    for (int i = 0; i < e->cont_count; ++i)
      direct = direct && t->directMap != nullptr && t->directMap[e->var_list[i]] >= 0;
    if (!direct) continue;
    const TbfEffectColumns& col = m.effectColumns[k];
    for (int f = 0; f < k; ++f) {
      const ParsedEffect* g = m.effects[f].effect;
      if (!plain(g) || g->cont_count != 0 || g->crossed_count != e->crossed_count ||
          m.effectColumns[f].count != col.count)
        continue;
      bool same = true;
      for (int i = 0; i < e->crossed_count; ++i)
        same = same && t->effectRecords[g->crossed_list[i]] == t->effectRecords[e->crossed_list[i]];
      if (!same) continue;
      for (int j = 0; j < col.count; ++j) {
        const int a = col.first - 1 + j, u = m.effectColumns[f].first - 1 + j;
        if (a > 0 && a < m.c && u > 0 && u < m.c) {
          margin[static_cast<size_t>(a)] = u;
          (*group)[static_cast<size_t>(a)] = k;
        }
      }
      break;
    }
  }
  return margin;
}

// The changes of parameters that the reference design makes: the
// intercepts' first, then the crossed columns' into their CLASS columns.
void make_moves(const TbfModel& m, TbfCentring& c) {
  c.moves.clear();
  if (!m.sharedColumns) {
    const bool margins = c.margin.size() == static_cast<size_t>(m.c);
    auto margin = [&](int a) { return margins ? c.margin[static_cast<size_t>(a)] : -1; };
    for (int a = 1; a < m.c; ++a)
      if (margin(a) < 0 && c.columnRef[static_cast<size_t>(a)] != 0)
        for (int i = 0; i < m.q; ++i) c.moves.push_back({i, a * m.q + i, c.columnRef[static_cast<size_t>(a)]});
    for (int a = 1; a < m.c; ++a)
      if (margin(a) >= 0 && c.columnRef[static_cast<size_t>(a)] != 0)
        for (int i = 0; i < m.q; ++i) c.moves.push_back({margin(a) * m.q + i, a * m.q + i, c.columnRef[static_cast<size_t>(a)]});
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
      std::vector<int> group;
      c.margin = crossed_margins(t, &group);
      // A CLASS column whose parameter is held fixed keeps its crossed
      // columns about the intercept (the move would free it).
      for (int a = 1; a < m.c; ++a) {
        const int u = c.margin[static_cast<size_t>(a)];
        if (u < 0) continue;
        for (int i = 0; i < m.q; ++i)
          if (std::find(c.fixed.begin(), c.fixed.end(), u * m.q + i) != c.fixed.end()) c.margin[static_cast<size_t>(a)] = -1;
      }
      // The DIRECT value at the first population: a crossed column over
      // its CLASS column where that is not 0, the same for every column of
      // the effect.
      for (int a = 1; a < m.c; ++a) {
        const int e = group[static_cast<size_t>(a)];
        if (e < 0 || c.margin[static_cast<size_t>(a)] < 0) continue;
        double value = 0;
        bool found = false;
        for (int k = a; k < m.c && !found; ++k) {
          const int u = c.margin[static_cast<size_t>(k)];
          if (group[static_cast<size_t>(k)] != e || u < 0 || X[u] == 0) continue;
          value = X[k] / X[u];
          found = true;
        }
        for (int k = a; k < m.c; ++k) {
          if (group[static_cast<size_t>(k)] != e) continue;
          group[static_cast<size_t>(k)] = -1;
          if (found && c.margin[static_cast<size_t>(k)] >= 0)
            c.columnRef[static_cast<size_t>(k)] = value;
          else
            c.margin[static_cast<size_t>(k)] = -1;
        }
      }
      make_moves(m, c);
    }
    // The crossed columns about their CLASS columns as they are, then the
    // rest about the first population.
    const bool margins = c.margin.size() == static_cast<size_t>(m.c);
    for (int a = 1; a < m.c && margins; ++a) {
      const int u = c.margin[static_cast<size_t>(a)];
      if (u >= 0) X[a] -= c.columnRef[static_cast<size_t>(a)] * X[u];
    }
    for (int a = 1; a < m.c; ++a)
      if (!margins || c.margin[static_cast<size_t>(a)] < 0) X[a] -= c.columnRef[static_cast<size_t>(a)];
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
  tbf_uncentre_solution(c, A + static_cast<long>(P) * (P + 1) / 2);
}

void tbf_uncentre_solution(const TbfCentring& c, double* b) {
  if (!c.active) return;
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
  m.centredSolution = 0;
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
  m.centredMargin = nullptr;
  if (c.margin.size() == nref) {
    m.centredMargin = static_cast<int32_t*>(tbf_alloc(t->groupPool, 4.0 * nref));
    if (m.centredMargin == nullptr) {
      tbf_forget_centring(t);
      return;
    }
    std::copy(c.margin.begin(), c.margin.end(), m.centredMargin);
  }
}

void tbf_forget_centring(TbfProc* t) {
  t->m.centredRef = t->m.centredCov = nullptr;
  t->m.centredMargin = nullptr;
  t->m.centredSolution = 0;
}

void tbf_keep_centred_solution(TbfProc* t, const double* b) {
  TbfModel& m = t->m;
  m.centredSolution = 0;
  if (m.centredRef == nullptr || m.centredCov == nullptr) return;
  if (m.centredBeta == nullptr) m.centredBeta = static_cast<double*>(tbf_alloc(t->groupPool, 8.0 * std::max(m.P, 1)));
  if (m.centredBeta == nullptr) return;
  std::copy(b, b + m.P, m.centredBeta);
  m.centredSolution = 1;
}

void tbf_kept_solution(const TbfProc* t, const TbfCentring& c, const double* b, double* out) {
  const TbfModel& m = t->m;
  if (m.centredSolution && m.centredBeta != nullptr) {
    std::copy(m.centredBeta, m.centredBeta + m.P, out);
    return;
  }
  std::copy(b, b + m.P, out);
  tbf_centre_solution(c, out);
}

bool tbf_kept_centring(const TbfProc* t, TbfCentring& c) {
  const TbfModel& m = t->m;
  c = TbfCentring{};
  if (m.centredRef == nullptr || m.centredCov == nullptr) return false;
  c.active = true;
  c.columnRef.assign(m.centredRef, m.centredRef + reference_size(m));
  if (m.centredMargin != nullptr) c.margin.assign(m.centredMargin, m.centredMargin + reference_size(m));
  make_moves(m, c);
  return true;
}

void tbf_centre_solution(const TbfCentring& c, double* b) {
  if (!c.active) return;
  // b = C b' moved b[u] by -m b[a], with b[a] itself unmoved; undone in
  // reverse order.
  for (auto mv = c.moves.rbegin(); mv != c.moves.rend(); ++mv) b[mv->intercept] += mv->by * b[mv->column];
}
