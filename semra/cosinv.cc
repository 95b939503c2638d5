// The inverse-form model matrices: the places of their inverses in the
// inverse work area, and the inverses themselves at the current element
// values.
//
// A slot of inverse kind INVERSE stands for M^-1, one of kind IMINUSINV
// for (I - M)^-1 (a BETA or EQSBETA slot for (I - B)^-1 either way). Each
// such slot but a DIAGONAL one (whose inverse is formed element by element
// where it is expanded) has a place in the area: a packed lower triangle for
// LOWER, UPPER (its transpose), POSDEFINIT and SYMMETRIC, a dense square
// block for the other types. Slots that hold the same matrix share one
// place and one inversion per evaluation. The layout in use gives every
// inverse a place of its own; the layout that shares places between terms
// is only measured, to report the storage it would save.
//
// When a model's only inverse-form matrix is an (I - M)^-1 whose inverse is
// sparse (a recursive path model's), it is held in compressed rows instead:
// the pattern of the inverse is found once per BY group by Gauss-Jordan
// elimination in the structural arithmetic, on the diagonal in an order
// that keeps rows with few entries first, and each evaluation repeats that
// elimination on the pattern's entries alone.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zludec.h"
#include "numeric/zreltol.h"
#include "numeric/zududec.h"
#include "semra/cosbase.h"
#include "semra/cosstruct.h"
#include "semra/semrarun.h"

namespace qor::semra {
namespace {

inline size_t pk(int i, int j) {
  const int a = std::max(i, j), b = std::min(i, j);
  return static_cast<size_t>(a) * static_cast<size_t>(a + 1) / 2 + static_cast<size_t>(b);
}

bool packed_type(int t) { return t == kTypeLower || t == kTypeUpper || t == kTypePosDef || t == kTypeSymmetric; }

// The slot has a place of its own kind in the inverse work area.
bool needs_place(const SemraModel& md, int m) {
  const size_t u = static_cast<size_t>(m);
  return inv_kind(md, u) != kInvNone && md.mat_type[u] != kTypeDiagonal;
}

// The order of a square inverse-form slot; message 60 and the end of the
// procedure for one that is not square.
int square_order(SemraRun& run, int m) {
  const SemraModel& md = run.model;
  const size_t u = static_cast<size_t>(m);
  if (md.mat_rows[u] != md.mat_cols[u]) {
    const std::string name = md.name(m);
    xpmlog(kSet, 60, static_cast<int>(name.size()), name.data(), md.mat_rows[u], md.mat_cols[u]);
    xexit(kExitInternal, 0);
  }
  return md.mat_rows[u];
}

[[noreturn]] void cannot_invert(SemraRun& run, int m) {
  const SemraModel& md = run.model;
  const size_t u = static_cast<size_t>(m);
  const std::string name = md.name(m);
  xpmlog(kSet, 62, m, static_cast<int>(name.size()), name.data(), md.mat_rows[u], md.mat_cols[u]);
  xexit(std::max(run.rc, static_cast<int>(kExitInternal)), 0);
}

// The inverse of slot m is current: for the slot that holds the matrix and
// every slot that repeats it.
void mark_done(SemraModel& md, int m) {
  const int owner = md.mat_same_as[static_cast<size_t>(m)] != 0 ? md.mat_same_as[static_cast<size_t>(m)] : m;
  md.inv_done[static_cast<size_t>(owner)] = 1;
  for (int j = 1; j <= md.n_mat; ++j)
    if (md.mat_same_as[static_cast<size_t>(j)] == owner) md.inv_done[static_cast<size_t>(j)] = 1;
}

}  // namespace

double* inverse_area(SemraRun& run) {
  const SemraModel& md = run.model;
  int64_t len = md.inv_len;
  for (int m = 1; m <= md.n_mat; ++m)
    if (needs_place(md, m)) len = std::max<int64_t>(len, md.mat_inv_off[static_cast<size_t>(m)] + leninv(md, m));
  if (run.inv_work != nullptr && run.inv_work_len >= len) return run.inv_work;
  run.pool_inverse.reset();
  run.sp_inv_slot = 0;
  run.inv_work = nullptr;
  run.inv_work_len = 0;
  const double bytes = 8.0 * static_cast<double>(std::max<int64_t>(len, 1));
  run.pool_inverse.pool = xmpoolc(static_cast<int>(std::min(bytes, 2e9)), 1024, 4096);
  void* block = run.pool_inverse.pool == nullptr || bytes > 2e9
                    ? nullptr
                    : run.pool_inverse.pool->alloc(run.pool_inverse.pool, static_cast<size_t>(bytes), 4096);
  if (block == nullptr) {
    xmemmsg(bytes);
    xexit(std::max(static_cast<int>(kExitMemory), run.rc), 0);
  }
  run.inv_work = static_cast<double*>(block);
  run.inv_work_len = len;
  return run.inv_work;
}

namespace {

// The slot that holds the matrix of slot m.
int owner_of(const SemraModel& md, int m) {
  return md.mat_same_as[static_cast<size_t>(m)] != 0 ? md.mat_same_as[static_cast<size_t>(m)] : m;
}

// The sparse inversion of I - M on the pattern's entries: Gauss-Jordan on
// the diagonal in the pivot order; false when a pivot is not above the
// singularity criterion.
bool cosinsp(SemraRun& run) {
  const SemraModel& md = run.model;
  const int n = run.sp_inv_n;
  double* v = run.sp_inv_value;
  const int32_t* col = run.sp_inv_col;
  const int32_t* end = run.sp_inv_row_end;
  auto element = [&](int32_t k) { return md.elem_value[static_cast<size_t>(k - 1)]; };
  for (int64_t e = 0; e < run.sp_inv_nnz; ++e) {
    const int32_t c = run.sp_inv_code[e];
    v[e] = c == 2147483647 ? 1.0 : c > 0 ? -element(c) : c < 0 ? 1 - element(-c) : 0.0;
  }
  std::vector<double> row(static_cast<size_t>(n));
  auto begin = [&](int r) { return r == 0 ? 0 : end[r - 1]; };
  for (int s = 0; s < n; ++s) {
    const int p = run.sp_inv_order[s];
    double pivot = 0;
    for (int32_t e = begin(p); e < end[p]; ++e)
      if (col[e] == p) pivot = v[e];
    if (std::fabs(pivot) <= run.singular) return false;
    const double r = 1 / pivot;
    std::fill(row.begin(), row.end(), 0.0);
    for (int32_t e = begin(p); e < end[p]; ++e) row[static_cast<size_t>(col[e])] = r * v[e];
    for (int q = 0; q < n; ++q) {
      double a = 0;
      for (int32_t e = begin(q); e < end[q]; ++e)
        if (col[e] == p) a = v[e];
      if (a == 0) continue;
      for (int32_t e = begin(q); e < end[q]; ++e) {
        const int c = col[e];
        if (q == p)
          v[e] = c == p ? r : row[static_cast<size_t>(c)];
        else
          v[e] = c == p ? -a * r : v[e] - a * row[static_cast<size_t>(c)];
      }
    }
  }
  return true;
}

// Computes the inverse of slot m at the current element values into its
// place; false when it is singular (or an element has no value yet).
bool invert_slot(SemraRun& run, int m) {
  SemraModel& md = run.model;
  const size_t u = static_cast<size_t>(m);
  const int t = md.mat_type[u], kind = inv_kind(md, u);
  if (t == kTypeIdentity || t == kTypeZerIdentity || t == kTypeZerDiagonal || t == kTypePermutation ||
      t == kTypeSelection || t == kTypeEqsGamma || t == kTypeNone)
    cannot_invert(run, m);
  const int n = square_order(run, m);
  const int first = md.mat_elem_first[u], count = md.mat_elem_count[u];
  const double sign = kind == kInvInverse ? 1.0 : -1.0;
  for (int e = first; e < first + count; ++e)
    if (is_missing(md.elem_value[static_cast<size_t>(e)])) return false;
  // The pivots of an inverse's matrix are in its elements' units (a
  // precision matrix of moments times 1e10 holds 1e-11): they are judged
  // against its largest element. Those of I - M (and of BETA, which stands
  // for I - B) are differences from 1.
  const bool own_units = kind == kInvInverse && t != kTypeBeta && t != kTypeEqsBeta;
  const double singular =
      own_units ? zreltol(run.singular, zsizeof(md.elem_value.data() + first, static_cast<size_t>(count)))
                          : run.singular;
  const size_t un = static_cast<size_t>(n);
  if (t == kTypeDiagonal) {
    // Only tested: the expansion forms 1/d or 1/(1 - d) itself.
    std::vector<double> d(un, 0.0);
    for (int e = first; e < first + count; ++e) {
      const int r = md.elem_row[static_cast<size_t>(e)];
      if (r >= 0 && r < n) d[static_cast<size_t>(r)] = md.elem_value[static_cast<size_t>(e)];
    }
    for (double v : d)
      if (std::fabs(kind == kInvInverse ? v : 1 - v) <= singular) return false;
    mark_done(md, m);
    return true;
  }
  if (run.sp_inv_slot != 0 && owner_of(md, m) == run.sp_inv_slot) {
    if (cosinsp(run)) {
      mark_done(md, m);
      return true;
    }
    // A pivot the pattern's order cannot take: the dense inverse from now on.
    xpmlog(kSet, 61);
    run.sp_inv_slot = 0;
    run.pool_inverse.reset();
    run.inv_work = nullptr;
    run.inv_work_len = 0;
  }
  double* a = inverse_area(run) + md.mat_inv_off[u];
  std::vector<double> work(un + 1);
  std::vector<int> ipvt(un + 1);
  bool ok = true;
  if (packed_type(t)) {
    std::fill(a, a + un * (un + 1) / 2, 0.0);
    for (int e = first; e < first + count; ++e) {
      const int r = md.elem_row[static_cast<size_t>(e)], c = md.elem_col[static_cast<size_t>(e)];
      if (r >= 0 && c >= 0 && r < n && c < n) a[pk(r, c)] = sign * md.elem_value[static_cast<size_t>(e)];
    }
    if (kind == kInvIMinus) {
      for (int i = 0; i < n; ++i) a[pk(i, i)] += 1;
      if (count == 0) {
        mark_done(md, m);
        return true;
      }
    }
    if (t == kTypeLower || t == kTypeUpper) {
      ok = zinvlo(a, n, work.data(), singular) == 0;
    } else if (t == kTypePosDef) {
      // Its pivots are judged against their own diagonal elements already.
      double det[2];
      ok = coschin(n, run.singular, det, a) == 0;
    } else {
      ok = zududec(n, singular, nullptr, a, ipvt.data()) == 0 && zuduinv(n, a, ipvt.data(), work.data()) == 0;
    }
  } else {
    // GENERAL, and BETA and EQSBETA, which stand for I - B whatever the kind.
    const bool beta = t == kTypeBeta || t == kTypeEqsBeta;
    std::fill(a, a + un * un, 0.0);
    for (int e = first; e < first + count; ++e) {
      const int r = md.elem_row[static_cast<size_t>(e)], c = md.elem_col[static_cast<size_t>(e)];
      if (r >= 0 && c >= 0 && r < n && c < n)
        a[static_cast<size_t>(r) * un + static_cast<size_t>(c)] = (beta ? -1.0 : sign) * md.elem_value[static_cast<size_t>(e)];
    }
    if (beta || kind == kInvIMinus) {
      for (int i = 0; i < n; ++i) a[static_cast<size_t>(i) * un + static_cast<size_t>(i)] += 1;
      if (count == 0) {
        mark_done(md, m);
        return true;
      }
    }
    ok = zludec(n, n, singular, nullptr, a, ipvt.data()) == 0 && zluinv(n, n, a, ipvt.data(), work.data()) == 0;
  }
  if (ok) mark_done(md, m);
  return ok;
}

}  // namespace

int64_t leninv(const SemraModel& md, int m) {
  const size_t u = static_cast<size_t>(m);
  const int64_t r = md.mat_rows[u], c = md.mat_cols[u];
  return packed_type(md.mat_type[u]) ? c * (c + 1) / 2 : r * c;
}

int64_t cosimal(SemraRun& run) {
  SemraModel& md = run.model;
  const int nm = md.n_mat;
  md.inv_len = 0;
  std::fill(md.mat_inv_off.begin(), md.mat_inv_off.end(), 0);
  std::fill(md.inv_shared_by.begin(), md.inv_shared_by.end(), 0);
  auto place = [&](int k, int64_t p) {
    md.mat_inv_off[static_cast<size_t>(k)] = static_cast<int32_t>(p);
    for (int j = k + 1; j <= nm; ++j)
      if (md.mat_same_as[static_cast<size_t>(j)] == k) md.mat_inv_off[static_cast<size_t>(j)] = static_cast<int32_t>(p);
  };
  auto open = [&](int k) { return needs_place(md, k) && md.mat_inv_off[static_cast<size_t>(k)] == 0; };
  int64_t p = 1, saved = 0;
  if (md.inv_all_once) {
    for (int k = 1; k <= nm; ++k)
      if (open(k)) {
        place(k, p);
        p += leninv(md, k);
      }
    if (p > 1) md.inv_len = static_cast<int32_t>(p);
    return 0;
  }
  // The shared layout: a stack of (matrix, last slot that still needs its
  // inverse); the constant matrices keep their places for good.
  std::vector<std::pair<int, int>> stack;
  for (int k = 1; k <= nm; ++k)
    if (open(k) && md.mat_const[static_cast<size_t>(k)] != 0) {
      stack.emplace_back(k, k);
      place(k, p);
      p += leninv(md, k);
    }
  if (!stack.empty()) md.inv_len = static_cast<int32_t>(p);
  const size_t permanent = stack.size();
  for (int t = 1; t <= md.n_term; ++t) {
    const int first = md.term_start[static_cast<size_t>(t - 1)], last = md.term_start[static_cast<size_t>(t)] - 1;
    bool any = false;
    for (int k = first; k <= last && !any; ++k) any = open(k);
    if (!any) continue;
    while (stack.size() > permanent && stack.back().second < first) {
      const int k = stack.back().first;
      stack.pop_back();
      const int64_t len = leninv(md, k);
      p -= len;
      saved += len;
      md.inv_shared_by[static_cast<size_t>(k)] = static_cast<int16_t>(first);
      for (int j = k + 1; j <= nm; ++j)
        if (md.mat_same_as[static_cast<size_t>(j)] == k) md.inv_shared_by[static_cast<size_t>(j)] = static_cast<int16_t>(first);
    }
    for (;;) {
      // The matrix of the term whose repeats reach furthest.
      int choice = 0, end = 0;
      for (int k = first; k <= last; ++k) {
        if (!open(k)) continue;
        if (choice == 0) choice = end = k;
        for (int j = k + 1; j <= nm; ++j)
          if (j > end && needs_place(md, j) && md.mat_same_as[static_cast<size_t>(j)] == k) choice = k, end = j;
      }
      if (choice == 0) break;
      stack.emplace_back(choice, end);
      place(choice, p);
      p += leninv(md, choice);
      md.inv_len = std::max<int32_t>(md.inv_len, static_cast<int32_t>(p));
    }
  }
  for (int k = 1; k <= nm; ++k)
    if (open(k)) {
      const std::string name = md.name(k);
      xpmlog(kSet, 138, static_cast<int>(name.size()), name.data());
      xexit(kExitInternal, 0);
    }
  if (saved == 0) md.inv_all_once = 1;
  return saved;
}

void inverse_layout(SemraRun& run) {
  SemraModel& md = run.model;
  md.inv_all_once = 0;
  const int64_t saved = cosimal(run);
  if (saved != 0) xpmlog(kSet, 116, static_cast<int>(std::min<int64_t>(8 * saved, 2147483647)));
  md.inv_all_once = 1;
  cosimal(run);
}

void inverses_stale(SemraModel& md) { std::fill(md.inv_done.begin(), md.inv_done.end(), int16_t{0}); }

int cosimat(SemraRun& run) {
  SemraModel& md = run.model;
  for (int t = 1; t <= md.n_term; ++t)
    for (int m = md.term_start[static_cast<size_t>(t - 1)]; m < md.term_start[static_cast<size_t>(t)]; ++m)
      if (inv_kind(md, static_cast<size_t>(m)) != kInvNone && md.inv_done[static_cast<size_t>(m)] == 0 &&
          !invert_slot(run, m))
        return m;
  return 0;
}

bool expand_inverse(SemraRun& run, int m, std::vector<double>& out) {
  SemraModel& md = run.model;
  const size_t u = static_cast<size_t>(m);
  if (md.inv_done[u] == 0 && !invert_slot(run, m)) return false;
  const int n = md.mat_rows[u], t = md.mat_type[u];
  const size_t un = static_cast<size_t>(n);
  out.assign(un * un, 0.0);
  if (run.sp_inv_slot != 0 && owner_of(md, m) == run.sp_inv_slot) {
    for (int i = 0; i < n; ++i)
      for (int32_t e = i == 0 ? 0 : run.sp_inv_row_end[i - 1]; e < run.sp_inv_row_end[i]; ++e)
        out[static_cast<size_t>(i) * un + static_cast<size_t>(run.sp_inv_col[e])] = run.sp_inv_value[e];
    return true;
  }
  const double* a = run.inv_work + md.mat_inv_off[u];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double v;
      if (t == kTypeLower)
        v = j <= i ? a[pk(i, j)] : 0.0;
      else if (t == kTypeUpper)
        v = i <= j ? a[pk(j, i)] : 0.0;
      else if (packed_type(t))
        v = a[pk(i, j)];
      else
        v = a[static_cast<size_t>(i) * un + static_cast<size_t>(j)];
      out[static_cast<size_t>(i) * un + static_cast<size_t>(j)] = v;
    }
  return true;
}

void cosimsp(SemraRun& run) {
  namespace st = structural;
  SemraModel& md = run.model;
  run.sp_inv_slot = 0;
  run.sp_inv_nnz = 0;
  // Exactly one inverse-form matrix of its own, and that one (I - M)^-1 of
  // a type with a square pattern.
  int k = 0, forms = 0, complements = 0;
  for (int m = 1; m <= md.n_mat; ++m) {
    const size_t u = static_cast<size_t>(m);
    if (inv_kind(md, u) == kInvNone || md.mat_type[u] == kTypeDiagonal || md.mat_same_as[u] != 0) continue;
    ++forms;
    const int t = md.mat_type[u];
    if (inv_kind(md, u) == kInvIMinus && (t == kTypeEqsBeta || t == kTypeGeneral || t == kTypeLower || t == kTypeUpper ||
                                        t == kTypeSymmetric)) {
      ++complements;
      k = m;
    }
  }
  if (forms != 1 || complements != 1) return;
  const size_t uk = static_cast<size_t>(k);
  const int n = square_order(run, k), t = md.mat_type[uk];
  const size_t un = static_cast<size_t>(n);
  const int first = md.mat_elem_first[uk], last = first + md.mat_elem_count[uk];
  // The element at a position (mirrored for a SYMMETRIC matrix), 1-based.
  auto element_at = [&](int i, int j) {
    for (int e = first; e < last; ++e) {
      const int r = md.elem_row[static_cast<size_t>(e)], c = md.elem_col[static_cast<size_t>(e)];
      if ((r == i && c == j) || (t == kTypeSymmetric && r == j && c == i)) return e + 1;
    }
    return 0;
  };
  // I - M in the structural arithmetic.
  auto load = [&](std::vector<double>& a) {
    a.assign(un * un, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (const int e = element_at(i, j); e != 0) {
          const size_t u = static_cast<size_t>(e - 1);
          a[static_cast<size_t>(i) * un + static_cast<size_t>(j)] =
              md.elem_par[u] != 0 || is_missing(md.elem_value[u]) ? st::marker() : -md.elem_value[u];
        }
    for (int i = 0; i < n; ++i) {
      double& d = a[static_cast<size_t>(i) * un + static_cast<size_t>(i)];
      d = st::add(d, 1);
    }
  };
  std::vector<double> a;
  load(a);
  // The pivot order: at each step the row with the fewest entries in the
  // columns not yet eliminated (the first of equal ones).
  std::vector<int32_t> order(un);
  std::vector<char> chosen(un, 0);
  for (int s = 0; s < n; ++s) {
    int best = -1, fewest = 0;
    for (int r = 0; r < n; ++r) {
      if (chosen[static_cast<size_t>(r)]) continue;
      int count = 0;
      for (int c = 0; c < n; ++c)
        if (!chosen[static_cast<size_t>(c)] && !st::known_zero(a[static_cast<size_t>(r) * un + static_cast<size_t>(c)]))
          ++count;
      if (best < 0 || count < fewest) best = r, fewest = count;
    }
    chosen[static_cast<size_t>(best)] = 1;
    order[static_cast<size_t>(s)] = best;
  }
  // Gauss-Jordan on the diagonal in that order, the natural order when a
  // known pivot is too small; every position an entry ever takes belongs to
  // the pattern.
  std::vector<char> filled(un * un, 0);
  auto eliminate = [&]() {
    load(a);
    for (size_t x = 0; x < a.size(); ++x) filled[x] = !st::known_zero(a[x]);
    for (int s = 0; s < n; ++s) {
      const size_t p = static_cast<size_t>(order[static_cast<size_t>(s)]);
      const double pivot = a[p * un + p];
      if (!st::is_marker(pivot) && std::fabs(pivot) <= run.singular) return false;
      const double r = st::inv(pivot);
      for (size_t j = 0; j < un; ++j) a[p * un + j] = j == p ? r : st::mul(r, a[p * un + j]);
      for (size_t q = 0; q < un; ++q) {
        const double f = a[q * un + p];
        if (q == p || st::known_zero(f)) continue;
        for (size_t j = 0; j < un; ++j)
          a[q * un + j] = j == p ? st::neg(st::mul(f, r)) : st::add(a[q * un + j], st::neg(st::mul(f, a[p * un + j])));
      }
      for (size_t x = 0; x < a.size(); ++x) filled[x] = filled[x] || !st::known_zero(a[x]);
    }
    return true;
  };
  if (!eliminate()) {
    for (int s = 0; s < n; ++s) order[static_cast<size_t>(s)] = s;
    if (!eliminate()) return;
  }
  // An element whose inverse position is a known 0 cancels: no pattern.
  for (int e = first; e < last; ++e) {
    const size_t r = static_cast<size_t>(md.elem_row[static_cast<size_t>(e)]);
    const size_t c = static_cast<size_t>(md.elem_col[static_cast<size_t>(e)]);
    if (r < un && c < un && !st::is_marker(a[r * un + c]) && a[r * un + c] == 0) return;
  }
  int64_t nnz = 0;
  for (char f : filled) nnz += f ? 1 : 0;
  const double total = t == kTypeLower || t == kTypeUpper ? 0.5 * n * (n + 1.0) : static_cast<double>(n) * n;
  if (total > n && 100.0 * static_cast<double>(nnz - n) / (total - n) > 25) return;
  if (8.0 * static_cast<double>(run.inv_work_len) < 16.0 * static_cast<double>(nnz) + 8.0 * n) return;
  // The compressed rows in a pool of their own, in place of the dense area.
  run.pool_inverse.reset();
  run.inv_work = nullptr;
  run.inv_work_len = 0;
  const double bytes = 8.0 * (static_cast<double>(n) + 2.0 * static_cast<double>(nnz));
  run.pool_inverse.pool = bytes > 2e9 ? nullptr : xmpoolc(static_cast<int>(bytes), 1024, 4096);
  if (run.pool_inverse.pool == nullptr) {
    xmemmsg(bytes);
    xexit(std::max(static_cast<int>(kExitMemory), run.rc), 0);
  }
  HostMemHandler* pool = run.pool_inverse.pool;
  auto take = [&](size_t bytes_of) { return pool->alloc(pool, std::max<size_t>(bytes_of, 1), 4096); };
  run.sp_inv_value = static_cast<double*>(take(8 * static_cast<size_t>(nnz)));
  run.sp_inv_col = static_cast<int32_t*>(take(4 * static_cast<size_t>(nnz)));
  run.sp_inv_code = static_cast<int32_t*>(take(4 * static_cast<size_t>(nnz)));
  run.sp_inv_row_end = static_cast<int32_t*>(take(4 * un));
  run.sp_inv_order = static_cast<int32_t*>(take(4 * un));
  if (run.sp_inv_value == nullptr || run.sp_inv_col == nullptr || run.sp_inv_code == nullptr ||
      run.sp_inv_row_end == nullptr || run.sp_inv_order == nullptr) {
    xmemmsg(0);
    xexit(std::max(static_cast<int>(kExitMemory), run.rc), 0);
  }
  int64_t at = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (!filled[static_cast<size_t>(i) * un + static_cast<size_t>(j)]) continue;
      const int e = element_at(i, j);
      run.sp_inv_col[at] = j;
      run.sp_inv_code[at] = i == j ? (e != 0 ? -e : 2147483647) : e;
      run.sp_inv_value[at] = 0;
      ++at;
    }
    run.sp_inv_row_end[i] = static_cast<int32_t>(at);
  }
  if (at != nnz) xexit(kExitInternal, 0);
  std::copy(order.begin(), order.end(), run.sp_inv_order);
  run.sp_inv_slot = k;
  run.sp_inv_n = n;
  run.sp_inv_nnz = nnz;
  // The inverse is computed anew in its sparse form.
  inverses_stale(md);
}

}  // namespace qor::semra
