// Hypothesis rows of one effect from the general form of the estimable
// functions, by elimination (Type 2) and orthogonalisation (Type 3).
#include "classlib/zss.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zvrange.h"
#include "frame/services.h"

namespace {

int columns_of(const HypView* v, int e) { return v->effects[e].number_of(&v->effects[e], 0); }
int first_of(const HypView* v, int e) { return v->effects[e].number_of(&v->effects[e], 1); }

// True when the rows Orthogonalize works on are finite and hold no -0: then
// terms with a zero factor can be skipped without changing any result.
bool SparseSafe(const HypView* view, const int16_t* flags, int n) {
  for (int r = 0; r < n; ++r) {
    if (flags[r] == 0) continue;
    const double* row = view->rows[r];
    for (int j = 0; j < n; ++j)
      if (!std::isfinite(row[j]) || (row[j] == 0.0 && std::signbit(row[j]))) return false;
  }
  return true;
}

}  // namespace

int Zvec(const double* row, int n, double tol) {
  for (int i = 0; i < n; ++i)
    if (std::fabs(row[i]) >= tol) return 0;
  return 1;
}

void Eliminate(int r, int c, const HypView* view, int16_t* flags, int n, double tol) {
  double* pivot = view->rows[r];
  const double d = pivot[c];
  if (!(std::fabs(d) > tol)) return;
  if (d != 1.0)
    for (int k = 0; k < n; ++k) pivot[k] /= d;
  flags[r] = 0;
  for (int i = 0; i < n; ++i) {
    if (flags[i] == 0) continue;
    double* row = view->rows[i];
    if (std::fabs(row[c]) > tol) {
      zvaxpy(row, row, pivot, n, -row[c]);
    } else if (row[c] != 0.0) {
      row[c] = 0.0;
    }
  }
}

void ZeroOut(const HypView* view, int16_t* flags, int n, int first, int end, double tol) {
  for (int c = first; c < end; ++c)
    for (int r = 0; r < n; ++r)
      if (flags[r] != 0 && std::fabs(view->rows[r][c]) > tol) {
        Eliminate(r, c, view, flags, n, tol);
        break;
      }
}

void ReDefine(int j, const HypView* view, int16_t* flags, int n, int first, int end, double tol) {
  int pivot = -1;
  for (int r = 0; r < first && pivot < 0; ++r)
    if (flags[r] != 0 && std::fabs(view->rows[r][j]) > tol) pivot = r;
  for (int r = end; r < n && pivot < 0; ++r)
    if (flags[r] != 0 && std::fabs(view->rows[r][j]) > tol) pivot = r;
  if (pivot < 0) return;
  Eliminate(pivot, j, view, flags, n, tol);
  std::memcpy(view->rows[j], view->rows[pivot], sizeof(double) * static_cast<size_t>(n));
  flags[j] = 1;
}

void Initialize(const HypView* view, int t) {
  const int n = view->model_number_of(view, 1);
  const int n_effects = view->model_number_of(view, 0);
  const bool intercept = view->model_option(view, 2) != 1;
  int16_t* flags = view->active(view);
  const double tol = view->tolerance(view);
  if (intercept && t != 0) flags[0] = 0;
  for (int e = intercept ? 1 : 0; e < n_effects; ++e) {
    if (e == t || view->compare(view, e, t) == 1) continue;
    const int first = first_of(view, e);
    ZeroOut(view, flags, n, first, first + columns_of(view, e), tol);
  }
  const int first = first_of(view, t);
  const int end = first + columns_of(view, t);
  for (int j = first; j < end; ++j)
    if (flags[j] == 0) ReDefine(j, view, flags, n, first, end, tol);
  for (int r = 0; r < n; ++r)
    if (flags[r] != 0 && Zvec(view->rows[r], n, tol)) flags[r] = 0;
}

void Orthogonalize(const HypView* view, int t) {
  const int n = view->model_number_of(view, 1);
  int16_t* flags = view->active(view);
  const double tol = view->tolerance(view);
  const int first = first_of(view, t);
  const int end = first + columns_of(view, t);
  if (!SparseSafe(view, flags, n)) {
    for (int i = 0; i < n; ++i) {
      if (flags[i] == 0 || (i >= first && i < end)) continue;
      flags[i] = 0;
      const double* ri = view->rows[i];
      const double d = zinner(ri, ri, n);
      if (!(d > tol)) continue;
      for (int k = 0; k < n; ++k) {
        if (flags[k] == 0) continue;
        double* rk = view->rows[k];
        const double c = zinner(ri, rk, n) / d;
        if (std::fabs(c) > tol) zvaxpy(rk, rk, ri, n, -c);
      }
    }
    return;
  }
  // The same steps over the nonzero entries of row i only, in column order:
  // the skipped terms are zero products, which change neither a sum (it
  // starts at +0 and can never become -0) nor an entry (no entry is -0), so
  // the rows come out bit for bit as above while the work per pair of rows
  // follows the nonzeros of the row projected out. When those nonzeros fill
  // a quarter or more of their range, the loops run over the whole range
  // instead (the zero terms again change nothing while the rows stay finite,
  // and a loop without an index list is faster per entry). The rows
  // updated from row i are independent of one another, so their inner
  // products run four at a time: each sum still adds its terms in column
  // order, and the four chains of additions overlap.
  std::vector<int> nz;
  nz.reserve(static_cast<size_t>(n));
  std::vector<double*> targets;
  targets.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (flags[i] == 0 || (i >= first && i < end)) continue;
    flags[i] = 0;
    const double* ri = view->rows[i];
    nz.clear();
    for (int j = 0; j < n; ++j)
      if (ri[j] != 0.0) nz.push_back(j);
    double d = 0.0;
    for (int j : nz) d += ri[j] * ri[j];
    if (!(d > tol)) continue;
    targets.clear();
    for (int k = 0; k < n; ++k)
      if (flags[k] != 0) targets.push_back(view->rows[k]);
    const int lo = nz.front(), hi = nz.back() + 1;
    const bool dense = static_cast<size_t>(hi - lo) <= 4 * nz.size();
    auto update = [&](double* rk, double dot) {
      const double c = dot / d;
      if (!(std::fabs(c) > tol)) return;
      if (dense && std::isfinite(c)) {
        zvaxpy_range(rk, ri, -c, lo, hi);
      } else {
        for (int j : nz) rk[j] = rk[j] + -c * ri[j];
      }
    };
    size_t q = 0;
    for (; q + 4 <= targets.size(); q += 4) {
      double* a0 = targets[q];
      double* a1 = targets[q + 1];
      double* a2 = targets[q + 2];
      double* a3 = targets[q + 3];
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      if (dense) {
        for (int j = lo; j < hi; ++j) {
          const double x = ri[j];
          s0 += x * a0[j];
          s1 += x * a1[j];
          s2 += x * a2[j];
          s3 += x * a3[j];
        }
      } else {
        for (int j : nz) {
          const double x = ri[j];
          s0 += x * a0[j];
          s1 += x * a1[j];
          s2 += x * a2[j];
          s3 += x * a3[j];
        }
      }
      update(a0, s0);
      update(a1, s1);
      update(a2, s2);
      update(a3, s3);
    }
    for (; q < targets.size(); ++q) {
      double* rk = targets[q];
      double dot = 0.0;
      for (int j : nz) dot += ri[j] * rk[j];
      update(rk, dot);
    }
  }
}

void zss(int request, const HypView* view, int effect) {
  if (request == 0) {
    Initialize(view, effect);
  } else if (request == 3) {
    Orthogonalize(view, effect);
  }
}
