// The linear-fit object: X'X from a pass over the registry's data, its sweep
// with alias recording, coefficients, sums of squares, the Cholesky factor
// and hypothesis tests, each computed once and cached.
#include "classlib/zlevfit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "classlib/zlevint.h"
#include "classlib/zlevrgi.h"
#include "classlib/zsweepr.h"
#include "frame/services.h"
#include "numeric/zchol.h"

namespace {

using qor::lev::alloc_array;
using qor::lev::packed_index;

// 2 to the power -53, the unit roundoff of a double. GetR multiplies it by 1e7, giving the same
// relative factor 1.11e-9 as the sweep.
constexpr double kRoundoff = 1.110223024625157e-16;

HostMemHandler* pool_of(LevRegistry* reg) { return reg->source->pool; }
// With a map the count is the highest target plus one: a map of 0, -1, 1 gives 2 columns, and one
// that drops everything gives 0.
int fit_columns(const LevRegistry* reg) {
  if (reg->fit.map == nullptr) return reg->model->n_columns;
  int top = -1;
  for (int j = 0; j < reg->model->n_columns; ++j) top = std::max(top, reg->fit.map[j]);
  return top + 1;
}
long packed_size(long n) { return n * (n + 1) / 2; }

LevCacheEntry* find_entry(LevFit& fit, int key) {
  for (LevCacheEntry* e = fit.cache; e != nullptr; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}
// Null stands both for no entry and for an entry with a null result; callers compute the result in
// either case.
void* cached(LevFit& fit, int key) {
  LevCacheEntry* e = find_entry(fit, key);
  return e != nullptr ? e->result : nullptr;
}

void FreeStuffData(HostMemHandler* pool, LevCacheEntry* e) {
  if (e->result == nullptr) return;
  // A sweep record owns two further blocks, which have to go before the record itself. Its model
  // pointer is only borrowed.
  if (e->key == 12) {
    auto* rec = static_cast<LevSweepRecord*>(e->result);
    qor::lev::release(pool, rec->alias);
    qor::lev::release(pool, rec->swept);
  }
  qor::lev::release(pool, e->result);
  e->result = nullptr;
}

// Caches result under key: an existing entry keeps its place and its old
// result is freed when it differs.
void store(LevRegistry* reg, int key, void* result) {
  LevFit& fit = reg->fit;
  if (LevCacheEntry* e = find_entry(fit, key)) {
    // Storing the same pointer again must not free the block that stays cached.
    if (e->result != result) FreeStuffData(pool_of(reg), e);
    e->result = result;
    return;
  }
  auto* e = alloc_array<LevCacheEntry>(pool_of(reg), 1);
  e->key = key;
  e->result = result;
  e->next = fit.cache;
  fit.cache = e;
}

// Unlinks the entry without freeing its result: SweptRequest goes on using that block as the swept
// matrix.
void drop(LevRegistry* reg, int key) {
  LevFit& fit = reg->fit;
  for (LevCacheEntry** p = &fit.cache; *p != nullptr; p = &(*p)->next)
    if ((*p)->key == key) {
      *p = (*p)->next;
      return;
    }
}

// ---- methods ----

double* GetXpX(LevRegistry* reg) {
  LevModel* m = reg->model;
  LevFit& fit = reg->fit;
  const int p = fit_columns(reg), r = fit.n_resp, n = p + r;
  auto* xpx = alloc_array<double>(pool_of(reg), packed_size(n));
  std::vector<double> row(m->flags & kLevFullRank ? static_cast<size_t>(m->n_columns) + r : 0);
  double w = 1.0;
  // Counts only the observations that both getters accept, so it is the number that entered X'X.
  reg->obs_count = 0;
  reg->get_init(reg);
  while (reg->get_next(reg) != 0) {
    if (fit.get_w(reg, &w, fit.w_arg) == 0) continue;
    if (fit.get_y(reg, fit.y, fit.y_arg) == 0) continue;
    if ((m->flags & kLevFullRank) != 0) {
      zlevrgx(reg, nullptr, nullptr, row.data());
      for (int k = 0; k < r; ++k) row[p + k] = fit.y[k];
      zscp(row.data(), n, w, xpx);
    } else {
      // Without full-rank coding each effect has one nonzero design column per observation, the
      // one of its current combination. A negative result means the map drops that column.
      auto col = [&](int e) -> long {
        const long c = m->effects[e].first_column + m->current[e].combo;
        return fit.map != nullptr ? fit.map[c] : c;
      };
      for (int i = 0; i < m->n_effects; ++i) {
        const long ci = col(i);
        if (ci < 0) continue;
        const double vi = m->current[i].value;
        // Going over pairs of effects instead of all columns keeps the work per observation small.
        // With an intercept in column 0, A starting at column 1, its second level current, weight
        // 2 and values 1, elements (0, 0), (2, 0) and (2, 2) each grow by 2.
        for (int j = 0; j <= i; ++j) {
          const long cj = col(j);
          if (cj >= 0) xpx[packed_index(ci, cj)] += w * vi * m->current[j].value;
        }
      }
      // Responses occupy rows p and up, so these rows hold X'Y followed by the lower triangle of
      // Y'Y.
      for (int k = 0; k < r; ++k) {
        for (int j = 0; j < m->n_effects; ++j) {
          const long cj = col(j);
          if (cj >= 0) xpx[packed_index(p + k, cj)] += w * fit.y[k] * m->current[j].value;
        }
        for (int l = 0; l <= k; ++l) xpx[packed_index(p + k, p + l)] += w * fit.y[k] * fit.y[l];
      }
    }
    ++reg->obs_count;
  }
  return xpx;
}

double* Request0(LevRegistry* reg) {
  if (auto* c = static_cast<double*>(cached(reg->fit, 0))) return c;
  double* xpx = reg->fit.GetXpX(reg);
  store(reg, 0, xpx);
  return xpx;
}

// Requests 1 and 12.
void* SweptRequest(LevRegistry* reg, int request) {
  LevFit& fit = reg->fit;
  if (void* c = cached(fit, request)) return c;
  const int p = fit_columns(reg), n = p + fit.n_resp;
  // zlevcke steps through the alias matrix by the model's total column count, so the stride must
  // not shrink when the map drops columns.
  const int stride = std::max(reg->model->n_columns, p);
  // Diagonal of X'X for the tolerances, before any sweep in place.
  double* xpx = Request0(reg);
  std::vector<double> diag(p);
  for (int j = 0; j < p; ++j) diag[j] = xpx[packed_index(j, j)];
  // If request 1 is already cached, a sweep for request 12 runs on a scratch copy just to record
  // the aliasing. Otherwise the matrix swept here also becomes the result of request 1, either in
  // the X'X block itself or in a copy of it.
  double* swept = static_cast<double*>(cached(fit, 1));
  bool temporary = false;
  if (swept != nullptr) {
    swept = alloc_array<double>(pool_of(reg), packed_size(n));
    std::memcpy(swept, xpx, sizeof(double) * packed_size(n));
    temporary = true;
  } else if ((fit.options & 1) != 0) {
    swept = xpx;
    // The block no longer holds X'X once swept, so it must leave key 0 before it is stored under
    // key 1; otherwise two entries would own it.
    drop(reg, 0);
  } else {
    swept = alloc_array<double>(pool_of(reg), packed_size(n));
    std::memcpy(swept, xpx, sizeof(double) * packed_size(n));
  }
  LevSweepRecord* rec = nullptr;
  int stride_value = stride;
  LevAliasOut alias{&stride_value, nullptr};
  if (request == 12) {
    rec = alloc_array<LevSweepRecord>(pool_of(reg), 1);
    rec->model = reg->model;
    rec->alias = alloc_array<double>(pool_of(reg), static_cast<size_t>(stride) * stride);
    rec->swept = alloc_array<int16_t>(pool_of(reg), stride);
    rec->tolerance = 1e-8;
    alias.matrix = rec->alias;
  }
  std::string status(n, '0');
  std::vector<double> work(n);
  for (int j = 0; j < p; ++j) {
    // Relative to the original diagonal, with a cap: a diagonal of 100 gives 1.11e-7, while 1e6
    // would give 1.11e-3 and is held at 1e-4.
    const double tol = std::min(1.110223024625157e-9 * diag[j], 1e-4);
    // Only the p fit columns serve as pivots, but the order is n, so the response rows are carried
    // along. That is where GetBeta and GetSSE find their values.
    const int ok = zlevswp(swept, j, n, status.data(), work.data(), tol, rec != nullptr ? &alias : nullptr);
    if (rec != nullptr) rec->swept[j] = static_cast<int16_t>(ok);
  }
  // Storing the scratch copy would free the matrix under key 1, to which callers may still hold
  // pointers.
  if (temporary) {
    qor::lev::release(pool_of(reg), swept);
  } else {
    store(reg, 1, swept);
  }
  if (rec != nullptr) {
    store(reg, 12, rec);
    return rec;
  }
  return swept;
}

double* Request1(LevRegistry* reg) { return static_cast<double*>(SweptRequest(reg, 1)); }

double* GetR(LevRegistry* reg) {
  const int n = fit_columns(reg) + reg->fit.n_resp;
  const double* xpx = Request0(reg);
  auto* a = alloc_array<double>(pool_of(reg), packed_size(n));
  std::memcpy(a, xpx, sizeof(double) * packed_size(n));
  // The tolerance comes from the untouched X'X, because a is overwritten as the factorisation
  // proceeds.
  for (int i = 0; i < n; ++i) zchol(i, a, xpx[packed_index(i, i)] * 1e7 * kRoundoff);
  return a;
}

double* GetBeta(LevRegistry* reg) {
  const int p = fit_columns(reg), r = reg->fit.n_resp;
  const double* swept = Request1(reg);
  auto* b = alloc_array<double>(pool_of(reg), static_cast<size_t>(p) * r);
  // Row p + k of the swept matrix holds the coefficients of response k. With p = 3, those of
  // response 1 land in b[3] to b[5].
  for (int k = 0; k < r; ++k)
    for (int j = 0; j < p; ++j) b[static_cast<size_t>(k) * p + j] = swept[packed_index(p + k, j)];
  return b;
}

// Copies the r x r response corner of a packed matrix: from the swept matrix it is the residual
// SSCP, from the unswept one the uncorrected total.
double* ResponseBlock(LevRegistry* reg, const double* m) {
  const int p = fit_columns(reg), r = reg->fit.n_resp;
  auto* out = alloc_array<double>(pool_of(reg), packed_size(r));
  for (int i = 0; i < r; ++i)
    for (int j = 0; j <= i; ++j) out[packed_index(i, j)] = m[packed_index(p + i, p + j)];
  return out;
}

double* GetSSE(LevRegistry* reg) { return ResponseBlock(reg, Request1(reg)); }
double* GetSST(LevRegistry* reg) { return ResponseBlock(reg, Request0(reg)); }

LevTestResult* Test(LevRegistry* reg, const LevLMatrix* l, int response, const char* letters) {
  HostMemHandler* pool = pool_of(reg);
  const int p = fit_columns(reg), r = reg->fit.n_resp, q = reg->model->n_columns;
  const int m = l->n_rows;
  const double* g = Request1(reg);
  auto* res = alloc_array<LevTestResult>(pool, 1);
  const std::string want = letters != nullptr ? letters : "";
  const int first = response < 0 ? 0 : response;
  const int nt = response < 0 ? r : 1;

  std::vector<double> v(packed_size(m)), work(std::max(q, m) + 1);
  zqform(g, q, l->rows, m, v.data(), work.data(), 0);
  // The copy has to be taken now, as the sweep below turns v into its inverse.
  if (want.find('v') != std::string::npos) {
    res->covariance = alloc_array<double>(pool, packed_size(m));
    std::memcpy(res->covariance, v.data(), sizeof(double) * packed_size(m));
    res->count = m * nt;
  }
  // Generalised inverse of V: pivots below a relative tolerance stay
  // unswept and their rows and columns are cleared.
  std::string status(m, '0');
  // The original diagonal is kept because earlier pivots change the later ones, and the tolerance
  // is relative to the starting value.
  std::vector<double> diag(m);
  for (int i = 0; i < m; ++i) diag[i] = v[packed_index(i, i)];
  int df = 0;
  // Each pivot swept adds one degree of freedom. If row 2 of L is the sum of rows 0 and 1, its
  // pivot falls to about zero, its row and column are cleared so that it adds nothing to the SS,
  // and df is 2.
  for (int k = 0; k < m; ++k) {
    if (zsweep(v.data(), k, m, status.data(), work.data(), 1e-9 * std::fabs(diag[k])) != 0 && status[k] == '1') {
      ++df;
    } else {
      for (int i = 0; i < m; ++i) v[packed_index(i, k)] = 0.0;
    }
  }
  // Passing -1 returns the start of all coefficients; the response offset is applied in the loop
  // below.
  const double* b = static_cast<const double*>(zlevfit(reg, 2, -1, 0, 0));
  std::vector<double> est(static_cast<size_t>(m) * nt);
  for (int t = 0; t < nt; ++t)
    for (int i = 0; i < m; ++i)
      est[static_cast<size_t>(t) * m + i] = zinner(l->rows + static_cast<size_t>(i) * q, b + static_cast<size_t>(first + t) * p, p);
  if (want.find('e') != std::string::npos) {
    // Replaces the count set for 'v': with 2 rows and 3 responses, 'v' alone gives 6, 'v' and 'e'
    // together give 2.
    res->count = m;
    res->estimates = alloc_array<double>(pool, est.size());
    std::memcpy(res->estimates, est.data(), sizeof(double) * est.size());
  }
  if (want.find('d') != std::string::npos) res->df = df;
  if (want.find('s') != std::string::npos) {
    res->ss = alloc_array<double>(pool, packed_size(nt));
    // Forms est' V^- est over the responses. For one row with estimate 3 and V = 2 this is 9 / 2 =
    // 4.5.
    zqform(v.data(), m, est.data(), nt, res->ss, work.data(), 0);
  }
  return res;
}

void* ElementRequest(LevRegistry* reg, int key, intptr_t a) {
  double* mtx = static_cast<double*>(cached(reg->fit, key));
  if (mtx == nullptr) {
    if (key == 6) {
      mtx = reg->fit.GetSSE(reg);
    } else if (key == 7) {
      mtx = reg->fit.GetSST(reg);
    } else {
      // SSR needs both other matrices, so each is computed and cached first if absent. Storing
      // under key 7 leaves the block of key 6 in place, so sse stays valid.
      const double* sse = static_cast<const double*>(cached(reg->fit, 6));
      if (sse == nullptr) {
        ElementRequest(reg, 6, 0);
        sse = static_cast<const double*>(cached(reg->fit, 6));
      }
      const double* sst = static_cast<const double*>(cached(reg->fit, 7));
      if (sst == nullptr) {
        ElementRequest(reg, 7, 0);
        sst = static_cast<const double*>(cached(reg->fit, 7));
      }
      const long n = packed_size(reg->fit.n_resp);
      mtx = alloc_array<double>(pool_of(reg), n);
      for (long i = 0; i < n; ++i) mtx[i] = sst[i] - sse[i];
    }
    store(reg, key, mtx);
  }
  // Diagonal elements of the packed form lie at 0, 2, 5 and so on, so a = 2 returns mtx + 5.
  return a < 0 ? mtx : mtx + packed_index(a, a);
}

}  // namespace

// Gauss-Jordan inversion, one pivot column at a time, with work keeping row and column j as they
// were before the step. For the factor with rows (2) and (1, 4), step 0 leaves 0.5 and 0.5, 4, and
// step 1 leaves 0.5 and -0.125, 0.25, which is the inverse.
void invlo(double* a, int n, double* work, double tol) {
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < n; ++k) work[k] = a[packed_index(k, j)];
    const double d = a[packed_index(j, j)];
    // With tol 0, as request 5 passes, only an exact zero pivot comes here, which avoids dividing
    // by it.
    if (std::fabs(d) <= tol) {
      for (int k = j + 1; k < n; ++k) a[packed_index(k, j)] = 0.0;
      continue;
    }
    for (int i = 0; i < j; ++i)
      for (int k = j + 1; k < n; ++k) a[packed_index(k, i)] -= work[i] / d * work[k];
    for (int i = 0; i < j; ++i) a[packed_index(j, i)] *= -1.0 / d;
    a[packed_index(j, j)] = 1.0 / d;
    for (int k = j + 1; k < n; ++k) a[packed_index(k, j)] /= d;
  }
}

// Requests 0, 2, 4, 6, 7 and 9 call through these slots, so they must be set before the first
// request. The sweep of requests 1 and 12 has no slot of its own.
void zlevfx(LevFit* fit) {
  fit->GetXpX = GetXpX;
  fit->GetR = GetR;
  fit->GetBeta = GetBeta;
  fit->GetSSE = GetSSE;
  fit->GetSST = GetSST;
  fit->Test = Test;
}

void* zlevfit(LevRegistry* reg, int request, intptr_t a, intptr_t b, intptr_t c) {
  LevFit& fit = reg->fit;
  switch (request) {
    case 0:
      return Request0(reg);
    case 1:
      return Request1(reg);
    case 2: {
      auto* beta = static_cast<double*>(cached(fit, 2));
      if (beta == nullptr) {
        beta = fit.GetBeta(reg);
        store(reg, 2, beta);
      }
      // Coefficients lie p per response, so with p = 3 response 2 starts at element 6.
      return a < 0 ? beta : beta + static_cast<size_t>(a) * fit_columns(reg);
    }
    case 3:
      // next is read before the entry is released. Pointers handed out earlier from the cache are
      // invalid afterwards; test results are not cached and stay.
      for (LevCacheEntry* e = fit.cache; e != nullptr;) {
        LevCacheEntry* next = e->next;
        FreeStuffData(pool_of(reg), e);
        qor::lev::release(pool_of(reg), e);
        e = next;
      }
      fit.cache = nullptr;
      return nullptr;
    case 4: {
      auto* r = static_cast<double*>(cached(fit, 4));
      if (r == nullptr) {
        r = fit.GetR(reg);
        store(reg, 4, r);
      }
      return r;
    }
    case 5: {
      if (void* c5 = cached(fit, 5)) return c5;
      const int p = fit_columns(reg), n = p + fit.n_resp;
      const auto* r = static_cast<const double*>(zlevfit(reg, 4, 0, 0, 0));
      // Works on a copy, since the factor stays cached under key 4.
      auto* inv = alloc_array<double>(pool_of(reg), packed_size(n));
      std::memcpy(inv, r, sizeof(double) * packed_size(n));
      std::vector<double> work(n);
      invlo(inv, p, work.data(), 0.0);
      store(reg, 5, inv);
      return inv;
    }
    case 6:
    case 7:
    case 8:
      return ElementRequest(reg, request, a);
    case 9:
      return fit.Test(reg, reinterpret_cast<const LevLMatrix*>(a), static_cast<int>(b),
                      reinterpret_cast<const char*>(c));
    case 10:
      // The cache takes ownership: request 3 or a later store under this key releases b to the
      // registry's pool, so b must come from there. Results already derived from the old value are
      // not recomputed.
      store(reg, static_cast<int>(a), reinterpret_cast<void*>(b));
      return reinterpret_cast<void*>(b);
    case 12:
      return SweptRequest(reg, 12);
    default:
      return nullptr;
  }
}
