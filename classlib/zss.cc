// Hypothesis rows of one effect from the general form of the estimable
// functions, by elimination (Type 2) and orthogonalisation (Type 3).
#include "classlib/zss.h"

#include <algorithm>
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

// Two doubles side by side; loads and stores need no alignment.
typedef double v2d __attribute__((vector_size(16)));
inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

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
  // The same steps, in an order that keeps a few target rows in cache.
  // Every row is projected against the rows before it, one after the other
  // in row order, exactly as above: a target row receives the projections of
  // the earlier rows in the same order and each projecting row is final when
  // it is used, so the results are bit for bit those of the loop above. The
  // rows are taken in blocks: all earlier projecting rows are applied to a
  // block at once (each is read once per block rather than once per target),
  // then the block's own rows are finished in order. The effect's rows come
  // last, against every projecting row.
  //
  // Each projection runs over the nonzero entries of the projecting row only,
  // in column order: the skipped terms are zero products, which change
  // neither a sum (it starts at +0 and can never become -0) nor an entry (no
  // entry is -0). When those nonzeros fill a quarter or more of their range,
  // the loops run over the whole range instead (the zero terms again change
  // nothing while the rows stay finite, and a loop without an index list is
  // faster per entry). Inner products run eight or four target rows at a time: each
  // sum still adds its terms in column order.
  struct Projector {
    const double* row;
    double d;
    int lo, hi;
    bool dense;
    bool finite;          // every entry finite
    std::vector<int> nz;  // nonzero columns when not dense
  };
  std::vector<Projector> projectors;
  auto make = [&](const double* ri, Projector* p) {
    p->row = ri;
    p->nz.clear();
    for (int j = 0; j < n; ++j)
      if (ri[j] != 0.0) p->nz.push_back(j);
    p->d = 0.0;
    for (int j : p->nz) p->d += ri[j] * ri[j];
    if (!(p->d > tol)) return false;
    p->lo = p->nz.front();
    p->hi = p->nz.back() + 1;
    p->dense = static_cast<size_t>(p->hi - p->lo) <= 4 * p->nz.size();
    p->finite = true;
    for (int j : p->nz) p->finite = p->finite && std::isfinite(ri[j]);
    if (p->dense) std::vector<int>().swap(p->nz);
    return true;
  };
  auto update = [&](const Projector& p, double* rk, double dot) {
    const double c = dot / p.d;
    if (!(std::fabs(c) > tol)) return;
    const double* ri = p.row;
    if (p.dense) {
      if (std::isfinite(c)) {
        zvaxpy_range(rk, ri, -c, p.lo, p.hi);
      } else {
        for (int j = p.lo; j < p.hi; ++j)
          if (ri[j] != 0.0) rk[j] = rk[j] + -c * ri[j];
      }
    } else {
      for (int j : p.nz) rk[j] = rk[j] + -c * ri[j];
    }
  };
  // Applies projecting row p to targets t[0 .. count).
  auto apply = [&](const Projector& p, double* const* t, size_t count) {
    const double* ri = p.row;
    size_t q = 0;
    for (; q + 8 <= count; q += 8) {
      double* a[8];
      for (int u = 0; u < 8; ++u) a[u] = t[q + u];
      double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      if (p.dense) {
        for (int j = p.lo; j < p.hi; ++j) {
          const double x = ri[j];
          for (int u = 0; u < 8; ++u) s[u] += x * a[u][j];
        }
      } else {
        for (int j : p.nz) {
          const double x = ri[j];
          for (int u = 0; u < 8; ++u) s[u] += x * a[u][j];
        }
      }
      for (int u = 0; u < 8; ++u) update(p, a[u], s[u]);
    }
    for (; q + 4 <= count; q += 4) {
      double* a0 = t[q];
      double* a1 = t[q + 1];
      double* a2 = t[q + 2];
      double* a3 = t[q + 3];
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      if (p.dense) {
        for (int j = p.lo; j < p.hi; ++j) {
          const double x = ri[j];
          s0 += x * a0[j];
          s1 += x * a1[j];
          s2 += x * a2[j];
          s3 += x * a3[j];
        }
      } else {
        for (int j : p.nz) {
          const double x = ri[j];
          s0 += x * a0[j];
          s1 += x * a1[j];
          s2 += x * a2[j];
          s3 += x * a3[j];
        }
      }
      update(p, a0, s0);
      update(p, a1, s1);
      update(p, a2, s2);
      update(p, a3, s3);
    }
    for (; q < count; ++q) {
      double* rk = t[q];
      double dot = 0.0;
      if (p.dense) {
        for (int j = p.lo; j < p.hi; ++j) dot += ri[j] * rk[j];
      } else {
        for (int j : p.nz) dot += ri[j] * rk[j];
      }
      update(p, rk, dot);
    }
  };
  // Rows of a block applied against the earlier projecting rows are held in
  // panels of eight, interleaved by column (panel[8 j + u] is column j of
  // the panel's row u): the eight inner products and updates of one column
  // then run side by side in vector registers. Each lane still adds its
  // terms in column order, multiply then add, so the results do not change.
  constexpr int kLanes = 8;
  std::vector<double> panel_store;
  auto apply_panel = [&](const Projector& p, double* __restrict tb) {
    const double* __restrict ri = p.row;
    // Four pairs of lanes in registers: GCC's vector types keep the sums out
    // of memory (an array of eight sums made each step wait on a store).
    v2d s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    auto dot_at = [&](int j) {
      const v2d x = {ri[j], ri[j]};
      const double* t = tb + static_cast<size_t>(j) * kLanes;
      s0 += x * load2(t);
      s1 += x * load2(t + 2);
      s2 += x * load2(t + 4);
      s3 += x * load2(t + 6);
    };
    if (p.dense) {
      for (int j = p.lo; j < p.hi; ++j) dot_at(j);
    } else {
      for (int j : p.nz) dot_at(j);
    }
    const double sum[kLanes] = {s0[0], s0[1], s1[0], s1[1], s2[0], s2[1], s3[0], s3[1]};
    double a[kLanes];
    bool any = false;
    for (int u = 0; u < kLanes; ++u) {
      const double c = sum[u] / p.d;
      a[u] = 0.0;
      if (!(std::fabs(c) > tol)) continue;
      if (p.finite && std::isfinite(c)) {
        a[u] = -c;
        any = true;
        continue;
      }
      // Lane by lane over the nonzero entries only (no zero products).
      auto lane = [&](int j) {
        if (ri[j] != 0.0) tb[static_cast<size_t>(j) * kLanes + u] = tb[static_cast<size_t>(j) * kLanes + u] + -c * ri[j];
      };
      if (p.dense) {
        for (int j = p.lo; j < p.hi; ++j) lane(j);
      } else {
        for (int j : p.nz) lane(j);
      }
    }
    if (!any) return;
    // Lanes with a = 0 add zero products, which leave their entries as they
    // are (the projecting row is finite and no entry is -0).
    const v2d a0 = {a[0], a[1]}, a1 = {a[2], a[3]}, a2 = {a[4], a[5]}, a3 = {a[6], a[7]};
    auto update_at = [&](int j) {
      const v2d x = {ri[j], ri[j]};
      double* t = tb + static_cast<size_t>(j) * kLanes;
      store2(t, load2(t) + a0 * x);
      store2(t + 2, load2(t + 2) + a1 * x);
      store2(t + 4, load2(t + 4) + a2 * x);
      store2(t + 6, load2(t + 6) + a3 * x);
    };
    if (p.dense) {
      for (int j = p.lo; j < p.hi; ++j) update_at(j);
    } else {
      for (int j : p.nz) update_at(j);
    }
  };
  // Applies every projecting row made so far to rows[0 .. count).
  auto apply_all = [&](double* const* rows, size_t count) {
    if (projectors.empty() || count == 0) return;
    const size_t panels = (count + kLanes - 1) / kLanes;
    panel_store.assign(panels * kLanes * static_cast<size_t>(n), 0.0);
    for (size_t q = 0; q < count; ++q) {
      double* tb = panel_store.data() + (q / kLanes) * kLanes * static_cast<size_t>(n) + q % kLanes;
      for (int j = 0; j < n; ++j) tb[static_cast<size_t>(j) * kLanes] = rows[q][j];
    }
    for (const Projector& p : projectors)
      for (size_t g = 0; g < panels; ++g) apply_panel(p, panel_store.data() + g * kLanes * static_cast<size_t>(n));
    for (size_t q = 0; q < count; ++q) {
      const double* tb = panel_store.data() + (q / kLanes) * kLanes * static_cast<size_t>(n) + q % kLanes;
      for (int j = 0; j < n; ++j) rows[q][j] = tb[static_cast<size_t>(j) * kLanes];
    }
  };
  std::vector<int> others, own;
  for (int i = 0; i < n; ++i) {
    if (flags[i] == 0) continue;
    (i >= first && i < end ? own : others).push_back(i);
  }
  // Target rows per block: four panels, or fewer for very long rows.
  const size_t block = static_cast<size_t>(std::clamp(2 * 65536 / std::max(n, 1), 1, 4)) * kLanes;
  std::vector<double*> targets;
  for (size_t b = 0; b < others.size(); b += block) {
    const size_t e = std::min(others.size(), b + block);
    targets.clear();
    for (size_t q = b; q < e; ++q) targets.push_back(view->rows[others[q]]);
    apply_all(targets.data(), targets.size());
    for (size_t q = b; q < e; ++q) {
      flags[others[q]] = 0;
      Projector p;
      if (!make(view->rows[others[q]], &p)) continue;
      apply(p, targets.data() + (q - b + 1), e - q - 1);
      projectors.push_back(std::move(p));
    }
  }
  for (size_t b = 0; b < own.size(); b += block) {
    const size_t e = std::min(own.size(), b + block);
    targets.clear();
    for (size_t q = b; q < e; ++q) targets.push_back(view->rows[own[q]]);
    apply_all(targets.data(), targets.size());
  }
}

void zss(int request, const HypView* view, int effect) {
  if (request == 0) {
    Initialize(view, effect);
  } else if (request == 3) {
    Orthogonalize(view, effect);
  }
}
