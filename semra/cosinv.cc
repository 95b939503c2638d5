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
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zludec.h"
#include "numeric/zududec.h"
#include "semra/cosbase.h"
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
  return md.mat_inv[u] != kInvNone && md.mat_type[u] != kTypeDiagonal;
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

// Computes the inverse of slot m at the current element values into its
// place; false when it is singular (or an element has no value yet).
bool invert_slot(SemraRun& run, int m) {
  SemraModel& md = run.model;
  const size_t u = static_cast<size_t>(m);
  const int t = md.mat_type[u], kind = md.mat_inv[u];
  if (t == kTypeIdentity || t == kTypeZerIdentity || t == kTypeZerDiagonal || t == kTypePermutation ||
      t == kTypeSelection || t == kTypeEqsGamma || t == kTypeNone)
    cannot_invert(run, m);
  const int n = square_order(run, m);
  const int first = md.mat_elem_first[u], count = md.mat_elem_count[u];
  const double sign = kind == kInvInverse ? 1.0 : -1.0;
  for (int e = first; e < first + count; ++e)
    if (is_missing(md.elem_value[static_cast<size_t>(e)])) return false;
  const size_t un = static_cast<size_t>(n);
  if (t == kTypeDiagonal) {
    // Only tested: the expansion forms 1/d or 1/(1 - d) itself.
    std::vector<double> d(un, 0.0);
    for (int e = first; e < first + count; ++e) {
      const int r = md.elem_row[static_cast<size_t>(e)];
      if (r >= 0 && r < n) d[static_cast<size_t>(r)] = md.elem_value[static_cast<size_t>(e)];
    }
    for (double v : d)
      if (std::fabs(kind == kInvInverse ? v : 1 - v) <= run.singular) return false;
    mark_done(md, m);
    return true;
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
      ok = zinvlo(a, n, work.data(), run.singular) == 0;
    } else if (t == kTypePosDef) {
      double det[2];
      ok = coschin(n, run.singular, det, a) == 0;
    } else {
      ok = zududec(n, run.singular, nullptr, a, ipvt.data()) == 0 && zuduinv(n, a, ipvt.data(), work.data()) == 0;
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
    ok = zludec(n, n, run.singular, nullptr, a, ipvt.data()) == 0 && zluinv(n, n, a, ipvt.data(), work.data()) == 0;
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
      if (md.mat_inv[static_cast<size_t>(m)] != kInvNone && md.inv_done[static_cast<size_t>(m)] == 0 &&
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
  const double* a = run.inv_work + md.mat_inv_off[u];
  out.assign(un * un, 0.0);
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

}  // namespace qor::semra
