// Level counting and ordering of CLASS variables and ranges of continuous
// variables.
#include "classlib/zlevcnt.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "classlib/wzbcoff.h"
#include "classlib/wzstcat.h"
#include "classlib/zlevint.h"
#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"

namespace {

using qor::lev::alloc_array;

bool is_character(const LevVar& v) { return v.desc != nullptr && v.desc->type == 2; }
int value_length(const LevVar& v) { return v.desc != nullptr ? v.desc->length : 8; }

// ---- default callbacks: single-value reads of the data set ----

int DefaultInit(LevCounter* c, LevModel* m) {
  for (int k = 0; k < m->n_class; ++k) {
    const int16_t var = static_cast<int16_t>(m->class_vars[k].desc->number);
    xffile(c->source, 'F', &var, 1);
  }
  xbyrwnd(c->source, 'B');
  return 0;
}

int DefaultNext(LevCounter* c, LevModel*) {
  if (c->request == nullptr) c->request = alloc_array<DataSetRequest>(c->pool, 1);
  DataSetRequest* rq = c->request;
  std::memset(rq, 0, sizeof *rq);
  rq->handle = static_cast<HostDataSet*>(c->source);
  rq->flags = 0x40;
  rq->code = kDsNext;
  xybyget(rq);
  return rq->present;
}

int DefaultVals(LevCounter* c, LevModel* m) {
  for (int k = 0; k < m->n_cont; ++k) xvget1f(c->source, m->cont_vars[k].desc->number, &c->cont[k]);
  for (int k = 0; k < m->n_class; ++k) {
    LevVar& v = m->class_vars[k];
    if (v.width_noted == 0 && ((v.desc->format[0] == '\0' && v.desc->length > 16) || v.desc->width > 16)) {
      xpmlog(v.width_note_set != 0 ? v.width_note_set : 172, v.width_note_set != 0 ? v.width_note_number : 14,
             static_cast<int>(v.desc->name_length), v.desc->name);
      v.width_noted = 1;
    }
    xvget1v(c->source, v.desc->number, c->formatted + 16 * k);
  }
  for (int i = 0; i < c->n_numeric; ++i)
    xvget1f(c->source, m->class_vars[c->numeric_pos[i]].desc->number, &c->numeric[i]);
  for (int i = 0; i < c->n_character; ++i) {
    const LevVar& v = m->class_vars[c->character_pos[i]];
    xvget1c(c->source, v.desc->number, c->character[i].text, c->character[i].length);
  }
  if (m->freq != nullptr) xvget1f(c->source, m->freq->desc->number, &m->freq_value);
  return 1;
}

// ---- sorting of level keys ----

// A sort key of one level: a pointer to the key bytes.
struct SortSpec {
  char type;        // 'L' int32, 'D' double, 'S' bytes
  bool descending;
  int size;         // bytes of an 'S' key
};

// -1, 0 or 1 as key a sorts before, with or after key b (ascending).
int CompareKeys(const void* a, const void* b, const SortSpec& s) {
  switch (s.type) {
    case 'L': {
      int32_t x, y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 'D': {
      double x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      const bool mx = qor_is_missing(x), my = qor_is_missing(y);
      if (mx || my) return mx && my ? 0 : (mx ? -1 : 1);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    default:
      return wzbcoff(a, b, s.size, 0);
  }
}

// Shell sort by halving gaps; each element from position gap on moves back
// one gap at a time while it and its predecessor are out of order. keys are
// pointers; index is permuted along.
void ShellSortKeys(std::vector<const void*>& keys, std::vector<int>& index, const SortSpec& s) {
  const int n = static_cast<int>(keys.size());
  const int out_of_order = s.descending ? -1 : 1;
  for (int gap = n / 2; gap > 0; gap /= 2)
    for (int i = gap; i < n; ++i)
      for (int j = i - gap; j >= 0 && CompareKeys(keys[j], keys[j + gap], s) == out_of_order; j -= gap) {
        std::swap(keys[j], keys[j + gap]);
        std::swap(index[j], index[j + gap]);
      }
}

// The keys in order, index permuted along: by std::sort where no two keys
// are equal (the order is then the only one there is), else by
// ShellSortKeys, whose order among equal keys the levels keep.
void SortKeys(std::vector<const void*>& keys, std::vector<int>& index, const SortSpec& s) {
  const int n = static_cast<int>(keys.size());
  const int direction = s.descending ? -1 : 1;
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  // Numbers none of which is missing: sorted as (value, place) pairs, which
  // CompareKeys orders alike.
  bool numbers = s.type == 'D';
  std::vector<std::pair<double, int>> pairs;
  if (numbers) {
    pairs.resize(static_cast<size_t>(n));
    for (int i = 0; i < n && numbers; ++i) {
      std::memcpy(&pairs[static_cast<size_t>(i)].first, keys[i], 8);
      pairs[static_cast<size_t>(i)].second = i;
      numbers = !qor_is_missing(pairs[static_cast<size_t>(i)].first);
    }
  }
  if (numbers) {
    if (s.descending)
      std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    else
      std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = pairs[static_cast<size_t>(i)].second;
  } else {
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return direction * CompareKeys(keys[a], keys[b], s) < 0; });
  }
  for (int i = 1; i < n; ++i)
    if (CompareKeys(keys[order[i - 1]], keys[order[i]], s) == 0) {
      ShellSortKeys(keys, index, s);
      return;
    }
  const std::vector<const void*> old_keys = keys;
  const std::vector<int> old_index = index;
  for (int i = 0; i < n; ++i) {
    keys[i] = old_keys[order[i]];
    index[i] = old_index[order[i]];
  }
}

}  // namespace

LevCounter* zlevini(void* ds, LevModel* m) {
  HostMemHandler* pool = xmpoolc(0, 1024, 0x1006);
  if (pool == nullptr) {
    xmemmsg(1024);
    xexit(kExitMemory, 0);
  }
  auto* c = alloc_array<LevCounter>(pool, 1);
  c->pool = pool;
  c->key_offset = offsetof(LevLevelNode, formatted);
  c->node_size = sizeof(LevLevelNode);
  c->distinct = alloc_array<int32_t>(pool, m->n_class);
  c->roots = alloc_array<void*>(pool, m->n_class);
  c->min = alloc_array<double>(pool, m->n_cont);
  c->max = alloc_array<double>(pool, m->n_cont);
  for (int k = 0; k < m->n_cont; ++k) {
    c->min[k] = DBL_MAX;
    c->max[k] = -DBL_MAX;
  }
  c->numeric_pos = alloc_array<int32_t>(pool, m->n_class);
  c->character_pos = alloc_array<int32_t>(pool, m->n_class);
  for (int k = 0; k < m->n_class; ++k) {
    if (is_character(m->class_vars[k]))
      c->character_pos[c->n_character++] = k;
    else
      c->numeric_pos[c->n_numeric++] = k;
  }
  c->cont = alloc_array<double>(pool, m->n_cont);
  c->formatted = alloc_array<char>(pool, 16 * static_cast<size_t>(m->n_class));
  c->numeric = alloc_array<double>(pool, c->n_numeric);
  c->character = alloc_array<LevText>(pool, c->n_character);
  for (int i = 0; i < c->n_character; ++i) {
    const int len = value_length(m->class_vars[c->character_pos[i]]);
    c->character[i].text = alloc_array<char>(pool, len);
    c->character[i].length = len;
  }
  c->value_nodes = alloc_array<qor::lev::BitsIndex>(pool, m->n_class);
  for (int k = 0; k < m->n_class; ++k) c->value_nodes[k].limit = 1u << 22;
  c->run.cont = alloc_array<const double*>(pool, m->n_cont);
  c->run.numeric = alloc_array<const double*>(pool, c->n_numeric);
  c->listed = alloc_array<int32_t>(pool, m->n_class);
  for (int k = 0; k < m->n_class; ++k) c->listed[k] = -1;
  c->source = ds;
  c->get_init = DefaultInit;
  c->get_next = DefaultNext;
  c->get_vals = DefaultVals;
  return c;
}

void zlevadd(void* ds, LevCounter* c, LevModel* m) { zlevadn(ds, &c, &m, 1); }

namespace {

// The count of an observation of frequency f: 0 when f is missing, below 1
// or beyond an int32, else its whole part.
int32_t frequency_count(double f) {
  return (qor_is_missing(f) || f < 1 || f > 2147483647.0) ? 0 : static_cast<int32_t>(f);
}

// CLASS and continuous variables of a run counted without zlevad1.
constexpr int kRunClass = 8;
constexpr int kRunCont = 32;

// Counts observations r, r + 1, ... of the run up to end as zlevad1 would,
// as long as each CLASS value has a level already (its node in the value
// index) and no continuous value is missing; returns the first observation
// not counted (end when all were). The value index holds no value that
// leaves an observation out. kClass and kCont, when not 0 and -1, are the
// numbers of CLASS and continuous variables, fixed so that the counter's
// index, ranges and frequency stay in registers over the rows.
template <int kClass, int kCont>
int count_rows(LevCounter* c, LevModel* m, const LevCountRun& run, int r, int end) {
  const int n_class = kClass > 0 ? kClass : c->n_numeric;
  const int n_cont = kCont >= 0 ? kCont : m->n_cont;
  if (n_class > kRunClass || n_cont > kRunCont) return r;
  qor::lev::BitsIndex index[kRunClass];
  const double* numeric[kRunClass];
  for (int k = 0; k < n_class; ++k) {
    index[k] = c->value_nodes[k];
    numeric[k] = run.numeric[k];
    if (index[k].used == 0) return r;
  }
  double lo[kRunCont], hi[kRunCont];
  const double* cont[kRunCont];
  for (int k = 0; k < n_cont; ++k) {
    lo[k] = c->min[k];
    hi[k] = c->max[k];
    cont[k] = run.cont[k];
  }
  const bool weighted = m->freq != nullptr;
  const double* freq = run.freq;
  double f = m->freq_value;
  for (; r < end; ++r) {
    bool missing = false;
    for (int k = 0; k < n_cont; ++k) missing |= qor_is_missing(cont[k][r]);
    if (missing) break;
    LevLevelNode* hit[kRunClass];
    bool known = true;
    for (int k = 0; k < n_class && known; ++k) {
      uint64_t bits;
      std::memcpy(&bits, numeric[k] + r, 8);
      const intptr_t v = qor::lev::bits_find(index[k], bits);
      known = v != -1;
      hit[k] = reinterpret_cast<LevLevelNode*>(v);
    }
    if (!known) break;
    int32_t count = 1;
    if (weighted) {
      if (freq != nullptr) f = freq[r];
      count = frequency_count(f);
    }
    for (int k = 0; k < n_cont; ++k) {
      const double x = cont[k][r];
      if (x < lo[k]) lo[k] = x;
      if (x > hi[k]) hi[k] = x;
    }
    for (int k = 0; k < n_class; ++k) hit[k]->frequency += count;
  }
  for (int k = 0; k < n_cont; ++k) {
    c->min[k] = lo[k];
    c->max[k] = hi[k];
  }
  if (weighted) m->freq_value = f;
  return r;
}

using CountRows = int (*)(LevCounter*, LevModel*, const LevCountRun&, int, int);

CountRows count_rows_for(const LevCounter* c, const LevModel* m) {
  switch (c->n_numeric * 16 + m->n_cont) {
    case 16: return count_rows<1, 0>;
    case 17: return count_rows<1, 1>;
    case 18: return count_rows<1, 2>;
    case 32: return count_rows<2, 0>;
    case 33: return count_rows<2, 1>;
    case 34: return count_rows<2, 2>;
    default: return count_rows<0, -1>;
  }
}

// Counts the run of observations that follows the current one (GetRun of
// the first counter; the counters of one pass count the same variables):
// through count_rows, and an observation that cannot be counted so made
// current (GetSeek) and counted by zlevad1. Several counters take each
// observation in turn (a formatted value is fetched in the order of the
// observations). The run's last observation is left current.
void count_run(void* ds, LevCounter* const* c, LevModel* const* m, int n, LevLevelNode** spare) {
  LevCounter* lead = c[0];
  lead->get_run(lead, m[0]);
  const LevCountRun run = lead->run;
  if (run.rows <= 0 || lead->n_character != 0) return;
  std::vector<CountRows> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = count_rows_for(c[i], m[i]);
  LevLevelNode* found = nullptr;
  auto one_by_one = [&](int i, int r) {
    lead->get_seek(lead, m[0], r);
    zlevad1(ds, c[i], m[i], &found, &spare[i]);
  };
  if (n == 1) {
    for (int r = 0; r < run.rows; ++r) {
      r = rows[0](c[0], m[0], run, r, run.rows);
      if (r < run.rows) one_by_one(0, r);
    }
  } else {
    for (int r = 0; r < run.rows; ++r)
      for (int i = 0; i < n; ++i)
        if (rows[static_cast<size_t>(i)](c[i], m[i], run, r, r + 1) == r) one_by_one(i, r);
  }
  lead->get_seek(lead, m[0], run.rows - 1);
}

}  // namespace

void zlevadn(void* ds, LevCounter* const* c, LevModel* const* m, int n) {
  // A spare node per counter: each counter allocates from its own pool.
  LevLevelNode* few[4] = {};
  std::vector<LevLevelNode*> many(n > 4 ? n : 0, nullptr);
  LevLevelNode** spare = n > 4 ? many.data() : few;
  LevLevelNode* found = nullptr;
  c[0]->get_init(c[0], m[0]);
  if (c[0]->get_run != nullptr) count_run(ds, c, m, n, spare);
  while (c[0]->get_next(c[0], m[0]) != 0)
    for (int i = 0; i < n; ++i) zlevad1(ds, c[i], m[i], &found, &spare[i]);
}

int zlevad1(void* ds, LevCounter* c, LevModel* m, LevLevelNode** found, LevLevelNode** spare) {
  c->get_vals(c, m);
  // Observations with values that form no level are left out.
  for (int i = 0; i < c->n_character; ++i) {
    const LevText& t = c->character[i];
    if (m->class_vars[c->character_pos[i]].missing_level == 0 && vzatl(' ', t.text, t.length)) return 0;
  }
  for (int i = 0; i < c->n_numeric; ++i)
    if (m->class_vars[c->numeric_pos[i]].missing_level == 0 && qor_is_missing(c->numeric[i])) return 0;
  for (int k = 0; k < m->n_cont; ++k)
    if (qor_is_missing(c->cont[k])) return 0;

  const int32_t count = m->freq != nullptr ? frequency_count(m->freq_value) : 1;
  int num_i = 0, chr_i = 0;
  for (int k = 0; k < m->n_class; ++k) {
    const bool chr = is_character(m->class_vars[k]);
    // A numeric value seen before: its node without the tree search (the
    // lowest internal value of the level cannot change).
    uint64_t bits = 0;
    if (!chr) {
      std::memcpy(&bits, &c->numeric[num_i], 8);
      const intptr_t known = qor::lev::bits_find(c->value_nodes[k], bits);
      if (known != -1) {
        auto* hit = reinterpret_cast<LevLevelNode*>(known);
        hit->frequency += count;
        if (found != nullptr) *found = hit;
        ++num_i;
        continue;
      }
    }
    // Spare nodes come several at a time, one pool block each: as many as
    // the variable has levels so far, 4 to 64 (so that a variable of few
    // levels keeps few spares). The unused ones are chained through their
    // left link (null once taken).
    if (*spare == nullptr) {
      const int nodes = std::clamp(c->distinct[k], 4, 64);
      LevLevelNode* fresh = alloc_array<LevLevelNode>(c->pool, nodes);
      for (int i = 0; i + 1 < nodes; ++i) fresh[i].header.left = &fresh[i + 1].header;
      *spare = fresh;
    }
    LevLevelNode* node = *spare;
    LevLevelNode* const next = reinterpret_cast<LevLevelNode*>(node->header.left);
    node->header.left = nullptr;
    if (c->get_text != nullptr) c->get_text(c, m, k);
    std::memcpy(node->formatted, c->formatted + 16 * k, 16);
    auto* hit = static_cast<LevLevelNode*>(ztrebld(&c->roots[k], node, 16, c->key_offset));
    if (hit != node) {
      // Not entered: the node stays the spare, as fresh as it came.
      node->header = TreeNode{};
      node->header.left = next != nullptr ? &next->header : nullptr;
    }
    if (hit == node) {
      if (chr) {
        const LevText& t = c->character[chr_i];
        node->text = alloc_array<char>(c->pool, t.length);
        std::memcpy(node->text, t.text, static_cast<size_t>(t.length));
        node->text_length = t.length;
      } else {
        node->number = c->numeric[num_i];
      }
      node->frequency = count;
      node->first = c->distinct[k]++;
      *spare = next;
    } else if (hit != nullptr) {
      hit->frequency += count;
      if (chr) {
        const LevText& t = c->character[chr_i];
        if (std::memcmp(t.text, hit->text, static_cast<size_t>(t.length)) < 0)
          std::memcpy(hit->text, t.text, static_cast<size_t>(t.length));
      } else {
        const double x = c->numeric[num_i];
        if (!qor_is_missing(x) && (qor_is_missing(hit->number) || x < hit->number)) hit->number = x;
      }
    }
    if (!chr && hit != nullptr) qor::lev::bits_add(c->pool, c->value_nodes[k], bits, reinterpret_cast<intptr_t>(hit));
    if (found != nullptr) *found = hit;
    if (chr) ++chr_i; else ++num_i;
  }
  for (int k = 0; k < m->n_cont; ++k) {
    const double x = c->cont[k];
    if (x < c->min[k]) c->min[k] = x;
    if (x > c->max[k]) c->max[k] = x;
  }
  return 1;
}

int zlevlls(HostMemHandler* pool, LevCounter* c, LevModel* m, int k, char** table) {
  LevVar& v = m->class_vars[k];
  if (c->listed[k] < 0) c->listed[k] = c->roots[k] != nullptr ? ztrelst(&c->roots[k]) : 0;
  const int n = c->listed[k];
  *table = alloc_array<char>(pool, 16 * static_cast<size_t>(n));
  const bool chr = is_character(v);
  if (chr)
    v.internal = alloc_array<LevText>(pool, n);
  else
    v.internal = alloc_array<double>(pool, n);
  int i = 0;
  for (auto* node = static_cast<LevLevelNode*>(c->roots[k]); node != nullptr && i < n;
       node = reinterpret_cast<LevLevelNode*>(node->header.left), ++i) {
    char* slot = *table + 16 * i;
    std::memcpy(slot, node->formatted, 16);
    wzstjls(slot, 16, 'l', nullptr, nullptr);
    if (chr) {
      auto* t = static_cast<LevText*>(v.internal) + i;
      t->text = alloc_array<char>(pool, node->text_length);
      std::memcpy(t->text, node->text, static_cast<size_t>(node->text_length));
      t->length = node->text_length;
    } else {
      static_cast<double*>(v.internal)[i] = node->number;
    }
  }
  v.n_levels = n;
  zlevror(pool, c, m, k, table, 'L');
  v.n_levels = n;
  return n;
}

void zlevror(HostMemHandler* pool, LevCounter* c, LevModel* m, int k, char** table, int mode) {
  LevVar& v = m->class_vars[k];
  // The levels in tree order: from the listed chain, or a walk of the tree.
  std::vector<LevLevelNode*> nodes;
  if (mode == 'T') {
    for (void* p = ztreord(c->roots[k]); p != nullptr; p = ztreord(c->roots[k]))
      nodes.push_back(static_cast<LevLevelNode*>(p));
  } else {
    for (auto* p = static_cast<LevLevelNode*>(c->roots[k]); p != nullptr;
         p = reinterpret_cast<LevLevelNode*>(p->header.left))
      nodes.push_back(p);
  }
  const int n = static_cast<int>(nodes.size());
  const bool chr = is_character(v);

  if (v.order != 'M' && v.order != 'F' && v.order != 'D' && v.order != 'I') v.order = m->defaults.order;
  if (v.ref_level < -3 || v.ref_level > n - 1) v.ref_level = -2;
  if (v.descending > 1) v.descending = 0;
  char order = v.order;
  // A numeric variable without a format of its own (the host reports its
  // default width) is ordered by value, not by text.
  const bool unformatted = !chr && v.desc != nullptr && v.desc->format[0] == '\0' && order == 'M';
  if (unformatted) order = 'I';

  if (!(order == 'M' && v.descending == 0) && n > 1) {
    std::vector<const void*> keys(n);
    std::vector<int> index(n);
    SortSpec spec{'L', v.descending != 0, 0};
    for (int i = 0; i < n; ++i) {
      index[i] = i;
      switch (order) {
        case 'F':
          keys[i] = &nodes[i]->frequency;
          spec = SortSpec{'L', v.descending == 0, 0};
          break;
        case 'D':
          keys[i] = &nodes[i]->first;
          spec = SortSpec{'L', v.descending != 0, 0};
          break;
        case 'M':
          keys[i] = nodes[i]->formatted;
          spec = SortSpec{'S', v.descending != 0, 16};
          break;
        default:
          keys[i] = chr ? static_cast<const void*>(nodes[i]->text) : &nodes[i]->number;
          spec = chr ? SortSpec{'S', v.descending != 0, value_length(v)} : SortSpec{'D', v.descending != 0, 0};
      }
    }
    SortKeys(keys, index, spec);
    bool moved = false;
    for (int i = 0; i < n; ++i) moved |= index[i] != i;
    if (unformatted && moved && v.descending == 0 && (m->flags & kLevNoOrderNote) == 0 && v.order_noted == 0) {
      xpmlog(172, 299, static_cast<int>(v.desc->name_length), v.desc->name);
      v.order_noted = 1;
    }
    // Permute the level table and the internal values.
    if (*table != nullptr) {
      std::vector<char> old(*table, *table + 16 * n);
      for (int i = 0; i < n; ++i) std::memcpy(*table + 16 * i, old.data() + 16 * index[i], 16);
    }
    if (v.internal != nullptr) {
      if (chr) {
        auto* t = static_cast<LevText*>(v.internal);
        std::vector<LevText> old(t, t + n);
        for (int i = 0; i < n; ++i) t[i] = old[index[i]];
      } else {
        auto* d = static_cast<double*>(v.internal);
        std::vector<double> old(d, d + n);
        for (int i = 0; i < n; ++i) d[i] = old[index[i]];
      }
    }
  }

  // Reference level.
  if (v.ref_level == -2) {
    v.ref_level = n - 1;
  } else if (v.ref_level == -1) {
    v.ref_level = 0;
  } else if (v.ref_level == -3) {
    int found = -1;
    for (int i = 0; i < n && found < 0; ++i)
      if (v.ref_value != nullptr && std::memcmp(*table + 16 * i, v.ref_value, 16) == 0) found = i;
    if (found < 0) {
      xpmlog(172, 394, static_cast<int>(v.desc->name_length), v.desc->name);
      xexit(kExitStatements, 0);
    }
    v.ref_level = found;
  }

  // Coding matrix of the orthogonalised codings.
  if (v.coding_matrix != nullptr) {
    qor::lev::release(pool, v.coding_matrix);
    v.coding_matrix = nullptr;
  }
  if (v.coding != kLevOrthEffect && v.coding != kLevOrthReference && v.coding != kLevOrthPolynomial) return;
  if (n < 2) return;
  const int q = n - 1, r = v.ref_level;
  std::vector<double> a(static_cast<size_t>(n) * q, 0.0);
  for (int i = 0; i < n; ++i) {
    double* row = a.data() + static_cast<size_t>(i) * q;
    if (v.coding == kLevOrthPolynomial) {
      double x;
      if (!chr) {
        x = static_cast<double*>(v.internal)[i];
      } else {
        x = 2 * i == n - 1 ? 0.0 : (i - (n - 1) * 0.5) / ((n - 1) * 0.5);
      }
      double p = x;
      for (int j = 0; j < q; ++j, p *= x) row[j] = x == 0.0 ? 0.0 : p;
    } else if (i < r) {
      row[i] = 1;
    } else if (i == r) {
      for (int j = 0; j < q; ++j) row[j] = v.coding == kLevOrthEffect ? -1.0 : 0.0;
    } else {
      row[i - 1] = 1;
    }
  }
  for (int j = 0; j < q; ++j) {
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += a[static_cast<size_t>(i) * q + j];
    mean /= n;
    for (int i = 0; i < n; ++i) a[static_cast<size_t>(i) * q + j] -= mean;
  }
  v.coding_matrix = alloc_array<double>(pool, static_cast<size_t>(n) * q);
  std::vector<double> rfac(static_cast<size_t>(q) * (q + 1) / 2);
  zgsorth(n, q, a.data(), v.coding_matrix, rfac.data());
  const double s = std::sqrt(static_cast<double>(n));
  for (int i = 0; i < n * q; ++i) v.coding_matrix[i] *= s;
}

int zlevllm(HostMemHandler*, LevCounter* c, LevModel* m, int k, double* centre) {
  LevVar& v = m->cont_vars[k];
  int code = 0;
  if (c->min[k] != DBL_MAX) {
    centre[0] = (c->max[k] + c->min[k]) * 0.5;
    v.half_range = (c->max[k] - c->min[k]) * 0.5;
    code = v.half_range > 0 ? 2 : 1;
  } else {
    centre[0] = qor_missing_value('.');
  }
  v.n_levels = code;
  return code;
}

int zlevlwh(void*, const LevVar* v, char* formatted) {
  wzstjls(formatted, 16, 'l', nullptr, nullptr);
  auto linear = [&] {
    for (int i = 0; i < v->n_levels; ++i)
      if (std::memcmp(v->levels + 16 * i, formatted, 16) == 0) return i;
    return -1;
  };
  if (v->n_levels < 64) return linear();
  // Variables with many levels (subjects, for instance) are looked up
  // through a hash index of their levels. The index is only a guess: a hit
  // is confirmed against the level table, and a miss falls back on the
  // search, which rebuilds the index when it finds the value (the table
  // changed since the index was made).
  struct Index {
    const char* levels = nullptr;
    int n = 0;
    std::unordered_map<std::string_view, int> at;
  };
  static std::unordered_map<const LevVar*, Index> indices;
  Index& idx = indices[v];
  const std::string_view key(formatted, 16);
  if (idx.levels == v->levels && idx.n == v->n_levels) {
    const auto it = idx.at.find(key);
    if (it != idx.at.end() && it->second < v->n_levels &&
        std::memcmp(v->levels + 16 * it->second, formatted, 16) == 0)
      return it->second;
    if (it == idx.at.end() && !idx.at.empty()) {
      const int i = linear();
      if (i < 0) return -1;
    }
  }
  idx.levels = v->levels;
  idx.n = v->n_levels;
  idx.at.clear();
  for (int i = v->n_levels; i-- > 0;) idx.at[std::string_view(v->levels + 16 * i, 16)] = i;
  const auto it = idx.at.find(key);
  return it != idx.at.end() ? it->second : -1;
}
