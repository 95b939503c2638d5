// Sparse symmetric factorisation: ordering, symbolic factorisation, value
// loading, the numeric factorisations and the sorting and reordering
// helpers. Solves, products and derivatives are in rmlsparse2.cc.
#include "remla/rmlsparse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/services.h"

namespace {

// Shell sort with halving gaps and gapped insertion by swaps; the partner
// arrays a and b (either may be null) move with the keys.
void shell_sort(int n, int32_t* keys, double* a, double* b) {
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; ++i)
      for (int j = i - gap; j >= 0 && keys[j] > keys[j + gap]; j -= gap) {
        const int32_t k = keys[j];
        keys[j] = keys[j + gap];
        keys[j + gap] = k;
        if (a != nullptr) {
          const double t = a[j];
          a[j] = a[j + gap];
          a[j + gap] = t;
        }
        if (b != nullptr) {
          const double t = b[j];
          b[j] = b[j + gap];
          b[j + gap] = t;
        }
      }
}

// The set of the undirected edges {u, w} of the elimination graph, open
// addressing on the ordered pair; it doubles when half full.
class EdgeTable {
 public:
  explicit EdgeTable(int64_t expected) {
    size_t size = 64;
    while (size < 4 * static_cast<size_t>(expected > 0 ? expected : 1)) size *= 2;
    slots_.assign(size, kEmpty);
  }
  // Adds the edge; false when it was already there.
  bool insert(int32_t u, int32_t w) {
    const uint64_t key = u < w ? (static_cast<uint64_t>(u) << 32) | static_cast<uint32_t>(w)
                               : (static_cast<uint64_t>(w) << 32) | static_cast<uint32_t>(u);
    size_t mask = slots_.size() - 1, i = hash(key) & mask;
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask;
    }
    slots_[i] = key;
    if (2 * ++count_ > slots_.size()) grow();
    return true;
  }

 private:
  static constexpr uint64_t kEmpty = ~static_cast<uint64_t>(0);
  static size_t hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<size_t>(k);
  }
  void grow() {
    std::vector<uint64_t> old(2 * slots_.size(), kEmpty);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t key : old) {
      if (key == kEmpty) continue;
      size_t i = hash(key) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = key;
    }
  }
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// Position of column c in row r of a pattern, -1 when it is not there
// (rows are ascending: the scan stops at the first larger column).
int32_t find_in_row(const int32_t* ind, int32_t r, int32_t c) {
  for (int32_t p = ind[r]; p < ind[r + 1]; ++p) {
    if (ind[p] == c) return p;
    if (ind[p] > c) break;
  }
  return -1;
}

inline int32_t nnz_of(const int32_t* ind, int32_t n) { return ind[n] - ind[0]; }

}  // namespace

void permut(int mode, int n, int32_t* p, double* b) {
  if (n < 2) return;
  bool bad = false;
  for (int i = 0; i < n; ++i) bad = bad || p[i] < 0 || p[i] >= n;
  if (bad) xexit(9999, 0);
  // Unvisited entries are complemented (negative); following a cycle
  // restores them, so a visited entry met again off its cycle's start means
  // p is not a permutation.
  for (int i = 0; i < n; ++i) p[i] = ~p[i];
  for (int i = 0; i < n && !bad; ++i) {
    if (p[i] >= 0) continue;
    int j = i;
    if (mode == 0) {
      const double first = b[i];
      for (;;) {
        const int k = ~p[j];
        p[j] = k;
        if (k == i) {
          b[j] = first;
          break;
        }
        if (p[k] >= 0) {
          bad = true;
          break;
        }
        b[j] = b[k];
        j = k;
      }
    } else {
      double carry = b[i];
      for (;;) {
        const int k = ~p[j];
        p[j] = k;
        if (k != i && p[k] >= 0) {
          bad = true;
          break;
        }
        const double t = b[k];
        b[k] = carry;
        carry = t;
        if (k == i) break;
        j = k;
      }
    }
  }
  for (int i = 0; i < n; ++i)
    if (p[i] < 0) p[i] = ~p[i];
  if (bad) xexit(9999, 0);
}

void lsort(int n, int32_t* keys) { shell_sort(n, keys, nullptr, nullptr); }
void lsort2(int n, int32_t* keys, double* values) { shell_sort(n, keys, values, nullptr); }

int32_t zslumdg(int32_t n, int32_t* capacity, const int32_t* ind, int32_t* perm, int32_t* iperm, int32_t* deg,
                int32_t* head, int32_t* val, int32_t* next, int32_t given) {
  if (n <= 0) return 0;
  const int32_t cap = *capacity - 1;
  std::memset(deg, 0, sizeof(int32_t) * static_cast<size_t>(n));
  std::memset(head, 0, sizeof(int32_t) * static_cast<size_t>(n));
  // Initial lists, node by node in consecutive slots: the node's own stored
  // columns, then every row that lists the node, in row order.
  const int32_t nnz = nnz_of(ind, n);
  if (2 * static_cast<int64_t>(nnz) > cap) return 1;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) ++deg[ind[p]];
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t own = ind[i + 1] - ind[i];
    deg[i] += own;
    if (deg[i] == 0) {
      iperm[i] = 0;
      continue;
    }
    head[i] = k + 1;
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) val[++k] = ind[p];
    iperm[i] = k + 1;  // where the rows that list i go
    k += deg[i] - own;
  }
  for (int32_t j = 0; j < n; ++j)
    for (int32_t p = ind[j]; p < ind[j + 1]; ++p) val[iperm[ind[p]]++] = j;
  for (int32_t s = 1; s <= k; ++s) next[s] = s + 1;
  for (int32_t i = 0; i < n; ++i) {
    if (deg[i] > 0) next[head[i] + deg[i] - 1] = 0;
    iperm[i] = -1;
  }
  // Elimination: the chosen node's remaining neighbours become a clique.
  // A fill edge goes into both lists at once, so each pair of neighbours
  // is looked at once (w after u in the node's list). Whether w is already a
  // neighbour of u is read from a table of the edges (open addressing on
  // the pair), so the cost of a step follows the square of the node's
  // degree, not the lengths of its neighbours' lists.
  EdgeTable edges(nnz);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) edges.insert(i, ind[p]);
  for (int32_t s = 0; s < n; ++s) {
    int32_t node = 0;
    if (given != 0) {
      node = perm[s];
    } else {
      for (int32_t i = 1; i < n; ++i)
        if (deg[i] < deg[node]) node = i;
    }
    iperm[node] = s;
    for (int32_t a = head[node]; a != 0; a = next[a]) {
      const int32_t u = val[a];
      if (iperm[u] >= 0) continue;
      for (int32_t b = next[a]; b != 0; b = next[b]) {
        const int32_t w = val[b];
        if (w == u || iperm[w] >= 0) continue;
        if (!edges.insert(u, w)) continue;
        for (const auto& [x, y] : {std::pair<int32_t, int32_t>{u, w}, std::pair<int32_t, int32_t>{w, u}}) {
          if (k == cap) return ~s;
          ++k;
          ++deg[x];
          val[k] = y;
          next[k] = head[x];
          head[x] = k;
        }
      }
    }
    deg[node] += n;
  }
  for (int32_t i = 0; i < n; ++i) deg[i] -= n;
  if (given == 0)
    for (int32_t i = 0; i < n; ++i) perm[iperm[i]] = i;
  int64_t count = 0;
  for (int32_t s = 0; s < n; ++s)
    for (int32_t a = head[perm[s]]; a != 0; a = next[a])
      if (iperm[val[a]] > s) ++count;
  *capacity = static_cast<int32_t>(2 * static_cast<int64_t>(n) + 1 + count);
  return 0;
}

int32_t zslussf(int32_t n, int32_t* len, const int32_t* perm, const int32_t* iperm, const int32_t* /*deg*/,
                const int32_t* head, const int32_t* val, const int32_t* next, int32_t* find) {
  std::memset(find, 0, sizeof(int32_t) * static_cast<size_t>(n + 1));
  for (int32_t s = 0; s < n; ++s)
    for (int32_t a = head[perm[s]]; a != 0; a = next[a])
      if (iperm[val[a]] > s) ++find[s + 1];
  find[0] = n + 1;
  for (int32_t s = 0; s < n; ++s) find[s + 1] += find[s];
  for (int32_t s = 0; s < n; ++s) {
    int32_t pos = find[s];
    for (int32_t a = head[perm[s]]; a != 0; a = next[a]) {
      const int32_t t = iperm[val[a]];
      if (t <= s) continue;
      if (pos >= *len) return 1;
      find[pos++] = t;
    }
    lsort(find[s + 1] - find[s], find + find[s]);
  }
  *len = find[n];
  return 0;
}

int32_t zslusfp(int32_t n, int32_t* len, const int32_t* ind, const int32_t* perm, int32_t* iperm, int32_t* work,
                int32_t* find) {
  for (int32_t s = 0; s < n; ++s) iperm[perm[s]] = s;
  // The later steps adjacent to each step (every stored entry, by the
  // earlier of its two steps).
  std::vector<int32_t> start(static_cast<size_t>(n) + 1, 0), later;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) ++start[static_cast<size_t>(std::min(iperm[i], iperm[ind[p]])) + 1];
  for (int32_t s = 0; s < n; ++s) start[static_cast<size_t>(s) + 1] += start[static_cast<size_t>(s)];
  later.resize(static_cast<size_t>(start[static_cast<size_t>(n)]));
  {
    std::vector<int32_t> fill(start.begin(), start.end() - 1);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t p = ind[i]; p < ind[i + 1]; ++p) {
        const int32_t a = iperm[i], b = iperm[ind[p]];
        later[static_cast<size_t>(fill[static_cast<size_t>(std::min(a, b))]++)] = std::max(a, b);
      }
  }
  // Row s of the factor: its own later steps and those of the rows whose
  // parent in the elimination tree it is (a row's parent is its first
  // column).
  std::vector<int32_t> childHead(static_cast<size_t>(n), -1), childNext(static_cast<size_t>(n), -1),
      mark(static_cast<size_t>(n), -1);
  int32_t total = n + 1;
  find[0] = n + 1;
  for (int32_t s = 0; s < n; ++s) {
    int32_t m = 0;
    auto add = [&](int32_t t) {
      if (t > s && mark[static_cast<size_t>(t)] != s) {
        mark[static_cast<size_t>(t)] = s;
        work[m++] = t;
      }
    };
    for (int32_t k = start[static_cast<size_t>(s)]; k < start[static_cast<size_t>(s) + 1]; ++k) add(later[static_cast<size_t>(k)]);
    for (int32_t c = childHead[static_cast<size_t>(s)]; c >= 0; c = childNext[static_cast<size_t>(c)])
      for (int32_t p = find[c]; p < find[c + 1]; ++p) add(find[p]);
    std::sort(work, work + m);
    if (total + m > *len) return 1;
    std::memcpy(find + total, work, sizeof(int32_t) * static_cast<size_t>(m));
    total += m;
    find[s + 1] = total;
    if (m > 0) {
      const int32_t parent = work[0];
      childNext[static_cast<size_t>(s)] = childHead[static_cast<size_t>(parent)];
      childHead[static_cast<size_t>(parent)] = s;
    }
  }
  *len = total;
  return 0;
}

void zsluinu(int32_t mode, const int32_t* mask, int32_t* map, int32_t n, const int32_t* ind, const int32_t* find,
             const int32_t* iperm, const double* a, double* f) {
  const int32_t nf = nnz_of(find, n), na = nnz_of(ind, n);
  std::memset(f, 0, sizeof(double) * static_cast<size_t>(n + 1 + (mode == 0 ? 2 * nf : nf)));
  if (mode == 2)
    for (int32_t i = 0; i < n; ++i) map[iperm[i]] = mask[i];
  for (int32_t i = 0; i < n; ++i) {
    if (mode == 2 && mask[i] < 0) continue;
    const int32_t s = iperm[i];
    f[s] = a[i];
    for (int32_t p = ind[i]; p < ind[i + 1]; ++p) {
      if (mode == 2 && mask[ind[p]] < 0) continue;
      const int32_t t = iperm[ind[p]];
      const int32_t q = find_in_row(find, s < t ? s : t, s < t ? t : s);
      if (q < 0) continue;
      if (mode != 0) {
        f[q] = a[p];
      } else if (s < t) {
        f[q] = a[p];
        f[q + nf] = a[p + na];
      } else {
        f[q] = a[p + na];
        f[q + nf] = a[p];
      }
    }
  }
}

int32_t zslusnf(int32_t load, int32_t n, double tol, const int32_t* ind, const int32_t* find, const int32_t* iperm,
                int32_t* cursor, const double* a, double* f, double* workL, double* workU) {
  if (load != 0) zsluinu(0, nullptr, nullptr, n, ind, find, iperm, a, f);
  const int32_t nf = nnz_of(find, n);
  std::memset(cursor, 0, sizeof(int32_t) * static_cast<size_t>(n));
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = find[j]; p < find[j + 1]; ++p) {
      workU[find[p]] = f[p];
      workL[find[p]] = f[p + nf];
    }
    workU[j] = f[j];
    for (int32_t i = 0; i < j; ++i) {
      int32_t q = find[i] + cursor[i];
      const int32_t end = find[i + 1];
      if (q < end && find[q] < j) {
        ++cursor[i];
        ++q;
      }
      if (q >= end || find[q] != j) continue;
      const double u = f[q], l = f[q + nf];
      workU[j] -= u * l;
      ++cursor[i];
      for (int32_t p = q + 1; p < end; ++p) {
        workU[find[p]] -= l * f[p];
        workL[find[p]] -= u * f[p + nf];
      }
    }
    const double pivot = workU[j];
    if (!(std::fabs(pivot) > tol)) return j + 1;
    f[j] = 1 / pivot;
    for (int32_t p = find[j]; p < find[j + 1]; ++p) {
      f[p] = workU[find[p]];
      f[p + nf] = workL[find[p]] / pivot;
    }
  }
  return 0;
}

namespace {

// The left-looking Cholesky factorisation of zslusn2, zslusn3 and
// zslusn2r: rows with a negative map entry are left out when map is given;
// stopAtFailure makes the first failed pivot end it (masked form). A pivot
// fails at or below tol, or, for a row with a positive relTol entry, at or
// below relTol times the row's loaded diagonal (relTol itself when that
// diagonal is 0): a column in small units, whose diagonal is below relTol,
// is judged against its own size as the dense sweep judges it.
int32_t cholesky(int32_t n, double tol, const int32_t* find, const int32_t* map, int32_t* cursor, double* f,
                 double* work, bool stopAtFailure, const double* relTol = nullptr) {
  int32_t result = 0;
  auto out = [&](int32_t c) { return map != nullptr && map[c] < 0; };
  // The finished rows wait in a list under the column their cursor (the
  // position of their next entry) names; column j takes the rows waiting
  // for it in ascending order and moves each on to its next column.
  std::vector<int32_t> waiting(static_cast<size_t>(n), -1), nextRow(static_cast<size_t>(n), -1), rows;
  auto wait_for_next = [&](int32_t i, int32_t q) {
    if (q >= find[i + 1]) return;
    cursor[i] = q;
    const int32_t c = find[q];
    nextRow[static_cast<size_t>(i)] = waiting[static_cast<size_t>(c)];
    waiting[static_cast<size_t>(c)] = i;
  };
  for (int32_t j = 0; j < n; ++j) {
    rows.clear();
    for (int32_t i = waiting[static_cast<size_t>(j)]; i >= 0; i = nextRow[static_cast<size_t>(i)]) rows.push_back(i);
    std::sort(rows.begin(), rows.end());
    if (out(j)) {
      for (int32_t i : rows) wait_for_next(i, cursor[i] + 1);
      continue;
    }
    for (int32_t p = find[j]; p < find[j + 1]; ++p) work[find[p]] = f[p];
    work[j] = f[j];
    for (int32_t i : rows) {
      const int32_t q = cursor[i], end = find[i + 1];
      if (!out(i)) {
        const double l = f[q];
        work[j] -= l * l;
        for (int32_t p = q + 1; p < end; ++p)
          if (!out(find[p])) work[find[p]] -= l * f[p];
      }
      wait_for_next(i, q + 1);
    }
    double limit = tol;
    if (relTol != nullptr && relTol[j] > 0) {
      const double d0 = std::fabs(f[j]);
      limit = d0 > 0 ? relTol[j] * d0 : relTol[j];
    }
    double reciprocal = 0;
    if (!(work[j] > limit)) {
      if (stopAtFailure) return j + 1;
      if (result >= 0) result = work[j] < -limit ? -(j + 1) : j + 1;
    } else {
      reciprocal = 1 / std::sqrt(work[j]);
    }
    f[j] = reciprocal;
    for (int32_t p = find[j]; p < find[j + 1]; ++p) f[p] = out(find[p]) ? 0.0 : reciprocal * work[find[p]];
    // A failed row is zero and updates nothing.
    if (reciprocal != 0) wait_for_next(j, find[j]);
  }
  return result;
}

}  // namespace

int32_t zslusn2(int32_t load, int32_t n, double tol, const int32_t* ind, const int32_t* find, const int32_t* iperm,
                int32_t* cursor, const double* a, double* f, double* work) {
  if (load != 0) zsluinu(1, nullptr, nullptr, n, ind, find, iperm, a, f);
  return cholesky(n, tol, find, nullptr, cursor, f, work, false);
}

int32_t zslusn2r(int32_t load, int32_t n, double tol, const double* relTol, const int32_t* ind, const int32_t* find,
                 const int32_t* iperm, int32_t* cursor, const double* a, double* f, double* work) {
  if (load != 0) zsluinu(1, nullptr, nullptr, n, ind, find, iperm, a, f);
  return cholesky(n, tol, find, nullptr, cursor, f, work, false, relTol);
}

int32_t zslusn3(int32_t load, const int32_t* mask, int32_t* map, int32_t n, double tol, const int32_t* ind,
                const int32_t* find, const int32_t* iperm, int32_t* cursor, const double* a, double* f,
                double* work) {
  if (load != 0) zsluinu(2, mask, map, n, ind, find, iperm, a, f);
  return cholesky(n, tol, find, map, cursor, f, work, true);
}

int32_t zslusn4(int32_t load, int32_t n, double tol, const int32_t* ind, const int32_t* find, const int32_t* iperm,
                const double* a, double* f, char* flags) {
  if (load != 0) zsluinu(1, nullptr, nullptr, n, ind, find, iperm, a, f);
  std::memset(flags, '0', static_cast<size_t>(n));
  int32_t result = 0;
  for (int32_t j = 0; j < n; ++j) {
    double d = f[j];
    const int32_t b = find[j], e = find[j + 1];
    if (d < -tol) {
      flags[j] = '1';
      d = -d;
      result = -(j + 1);
    } else if (d < tol) {
      result = j + 1;
      f[j] = 0;
      for (int32_t p = b; p < e; ++p) f[p] = 0;
      continue;
    }
    const double r = 1 / std::sqrt(d), scale = flags[j] == '1' ? -r : r;
    f[j] = r;
    for (int32_t p = b; p < e; ++p) f[p] *= scale;
    // The trailing matrix loses (gains, for a negative pivot) the outer
    // product of the scaled row.
    for (int32_t p = b; p < e; ++p) {
      const double u = f[p];
      if (u == 0) continue;
      const int32_t cp = find[p];
      for (int32_t q = p; q < e; ++q) {
        const double prod = u * f[q];
        if (prod == 0) continue;
        const int32_t at = q == p ? cp : find_in_row(find, cp, find[q]);
        if (at < 0) {
          xpslog("%1zBug in QOR: invalid index in zslusn4.");
          xexit(1012, 0);
        }
        f[at] += flags[j] == '1' ? prod : -prod;
      }
    }
  }
  return result;
}

int32_t zslucon(int32_t mode, int32_t kind, int32_t n, int32_t m, const int32_t* rows, const int32_t* cols,
                const double* vals, int32_t* ind, double* a) {
  constexpr double kTiny = 2.225073858507202E-308;
  for (int32_t t = 0; t < m; ++t)
    if (rows[t] < cols[t]) return 1;
  if (mode == 1) {
    const int32_t nnz = nnz_of(ind, n);
    for (int32_t t = 0; t < m; ++t) {
      if (rows[t] == cols[t]) {
        a[rows[t]] = vals[t];
        continue;
      }
      int32_t at = -1;
      for (int32_t p = ind[cols[t]]; p < ind[cols[t] + 1] && at < 0; ++p)
        if (ind[p] == rows[t]) at = p;
      if (at < 0) return 3;
      a[at] = vals[t];
      if (kind == 2) a[at + nnz] = vals[t];
    }
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(a[i]) <= kTiny) return ~i;
    return 0;
  }
  // Pattern: counts per row, pointers, then the entries in triplet order
  // (placed from the last triplet back, each row filled from its end).
  std::memset(ind, 0, sizeof(int32_t) * static_cast<size_t>(n + 1));
  for (int32_t t = 0; t < m; ++t)
    if (rows[t] != cols[t]) ++ind[cols[t] + 1];
  ind[0] = n + 1;
  for (int32_t i = 0; i < n; ++i) ind[i + 1] += ind[i];
  const int32_t total = ind[n], nnz = total - (n + 1);
  if (mode != 0) {
    std::memset(a, 0, sizeof(double) * static_cast<size_t>(n + 1));
    a[n] = nnz;
  }
  for (int32_t t = m - 1; t >= 0; --t) {
    if (rows[t] == cols[t]) {
      if (mode != 0) a[rows[t]] = vals[t];
      continue;
    }
    const int32_t at = --ind[cols[t] + 1];
    ind[at] = rows[t];
    if (mode != 0) {
      a[at] = vals[t];
      if (kind == 2) a[at + nnz] = vals[t];
    }
  }
  for (int32_t i = 0; i < n; ++i) ind[i] = ind[i + 1];
  ind[n] = total;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t b = ind[i], len = ind[i + 1] - b;
    if (len == 0) continue;
    if (mode != 0)
      shell_sort(len, ind + b, a + b, kind == 2 ? a + b + nnz : nullptr);
    else
      lsort(len, ind + b);
    for (int32_t p = b + 1; p < b + len; ++p)
      if (ind[p] == ind[p - 1]) return 2;
    if (mode != 0 && std::fabs(a[i]) <= kTiny) return ~i;
  }
  return 0;
}
