// LS-mean coefficient rows over a model view, and the registry front end
// with equal or observed margins.
#include "classlib/zlsmean.h"

#include <cstring>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/services.h"

namespace {

using qor::lev::alloc_array;

const LevEffect& effect_of(const LsmEffectAccess* b) { return *static_cast<const LevEffect*>(b->effect); }

}  // namespace

int EfNumberOf(const LsmEffectAccess* b, int kind) {
  const LevEffect& e = effect_of(b);
  return kind == 0 ? e.n_columns : (kind == 1 ? e.first_column : -1);
}

// Scans forward from column k while the nested part of the combination rows stays equal to row
// k's. This relies on place-value order, in which nested variables vary slowest, so each group is
// one contiguous run. For B nested in A, with two B levels in the first A and three in the second,
// k = 0 gives 2 and k = 2 gives 5.
int NextNestGroup(const LsmEffectAccess* b, int k) {
  const LevEffect& e = effect_of(b);
  // Without nested variables, or without a table to compare, the whole effect counts as one group.
  if (e.n_nested == 0 || e.combos == nullptr) return e.n_columns;
  // A combination row holds the crossed variables' levels first and the nested ones after them, so
  // skipping n_crossed entries reaches the nested part.
  const int32_t* base = e.combos + static_cast<size_t>(k) * e.n_class + e.n_crossed;
  int next = k + 1;
  while (next < e.n_columns &&
         std::memcmp(e.combos + static_cast<size_t>(next) * e.n_class + e.n_crossed, base,
                     sizeof(int32_t) * static_cast<size_t>(e.n_nested)) == 0)
    ++next;
  return next;
}

int ModNumberOf(const LsmModelView* v, int kind) {
  const auto* m = static_cast<const LevModel*>(v->model);
  return kind == 0 ? m->n_effects : (kind == 1 ? m->n_columns : -1);
}

int ModOption(const LsmModelView* v, int kind) {
  const auto* m = static_cast<const LevModel*>(v->model);
  return kind == 2 ? ((m->flags & kLevNoInt) != 0 ? 1 : 0) : -1;
}

int Compatible(const LsmEffectAccess* target, int tcol, const LsmEffectAccess* block, int col) {
  const LevEffect& t = effect_of(target);
  const LevEffect& e = effect_of(block);
  // An effect without CLASS variables shares none with the other, so nothing can disagree.
  if (t.n_class == 0 || e.n_class == 0) return 1;
  if (t.combos == nullptr || e.combos == nullptr) return 0;
  const int32_t* tr = t.combos + static_cast<size_t>(tcol) * t.n_class;
  const int32_t* er = e.combos + static_cast<size_t>(col) * e.n_class;
  // Variables are matched by their index in the model, not by position, since the two effects may
  // list them in different orders. Target A at level 1 fits the A*B columns with A at level 1,
  // whatever B is.
  for (int i = 0; i < t.n_class; ++i)
    for (int j = 0; j < e.n_class; ++j)
      if (t.class_vars[i] == e.class_vars[j] && tr[i] != er[j]) return 0;
  return 1;
}

// The rows must arrive zeroed: incompatible columns are never assigned here, yet they enter the
// group sums and the scaling.
void zlsmean(double* rows, const LsmModelView* view, int target, const double* weights, const double* values,
             LsmCompatible compatible) {
  const int n_effects = view->number_of(view, 0);
  const int width = view->number_of(view, 1);
  const bool intercept = view->option(view, 2) != 1;
  const LsmEffectAccess* t = &view->effects[target];
  const int n_rows = t->number_of(t, 0);
  for (int r = 0; r < n_rows; ++r) {
    double* row = rows + static_cast<size_t>(r) * width;
    int e0 = 0;
    // With an intercept, effect 0 is taken to be it; its column is set directly and weights[0] is
    // not used.
    if (intercept) {
      row[0] = 1.0;
      e0 = 1;
    }
    for (int e = e0; e < n_effects; ++e) {
      const LsmEffectAccess* b = &view->effects[e];
      const int first = b->number_of(b, 1), n = b->number_of(b, 0);
      double* block = row + first;
      for (int c = 0; c < n; ++c)
        if (compatible(t, r, b, c) != 0) block[c] = values != nullptr ? values[first + c] : 1.0;
      int groups = 0;
      for (int g = 0; g < n;) {
        const int end = b->next_nest_group(b, g);
        double sum = 0;
        for (int c = g; c < end; ++c) sum += block[c];
        // A group with no compatible column, or whose values sum to zero, is left undivided and
        // does not count toward the divisor below.
        if (sum != 0.0) {
          for (int c = g; c < end; ++c) block[c] /= sum;
          ++groups;
        }
        // Steps on by at least one column, so an accessor that does not advance cannot hang the
        // loop.
        g = end > g ? end : g + 1;
      }
      // Example with weight 1 and all five columns of B nested in A compatible, in groups of 2 and
      // 3: the groups become 1/2 each and 1/3 each, then halving gives 1/4 and 1/6, which total 1.
      // An effect with one column of nonzero value ends as weights[e] itself.
      const double scale = weights[e] / (groups > 1 ? groups : 1);
      for (int c = 0; c < n; ++c) block[c] *= scale;
    }
  }
}

int VSet(LevVar* var, void* ds, int required, int* found) {
  int number = 0;
  *found = 0;
  if (xvfind(ds, var->desc->name, var->desc->name_length, &number, 0) != 0 || number == 0) {
    if (!required) return 0;
    xpmlog(183, 110, static_cast<int>(var->desc->name_length), var->desc->name);
    return 1;
  }
  void* desc = nullptr;
  xvname(ds, number, &desc);
  auto* d = static_cast<HostVarDescriptor*>(desc);
  if (d == nullptr || d->type != var->desc->type) {
    xpmlog(183, 111, static_cast<int>(var->desc->name_length), var->desc->name);
    return 1;
  }
  // The variable now points at the descriptor of ds; a caller that needs the former one must have
  // saved it.
  var->desc = d;
  var->desc->number = number;
  *found = 1;
  return 0;
}

// Stops at the first failure with earlier variables already re-bound, so the caller has to restore
// the descriptors itself.
int CheckData(LevRegistry* reg, void* ds, int* weight_found, int* freq_found) {
  LevModel* m = reg->model;
  int found = 0;
  for (int k = 0; k < m->n_class; ++k)
    if (VSet(&m->class_vars[k], ds, 1, &found) != 0) return 1;
  for (int k = 0; k < m->n_cont; ++k)
    if (VSet(&m->cont_vars[k], ds, 1, &found) != 0) return 1;
  *weight_found = 0;
  *freq_found = 0;
  if (reg->weight != nullptr && VSet(reg->weight, ds, 0, weight_found) != 0) return 1;
  if (reg->freq != nullptr && VSet(reg->freq, ds, 0, freq_found) != 0) return 1;
  // The read list belongs to the former binding and is dropped before the source changes.
  if (reg->source->readlist != nullptr) xvgett(reg->source->readlist);
  reg->source->readlist = nullptr;
  reg->source->ds = ds;
  return 0;
}

LevLMatrix* zlevlsm(LevRegistry* reg, int target, HostMemHandler* pool, const double* weights, void* ds, int sync,
                    int average) {
  LevModel* m = reg->model;
  const LevEffect& t = m->effects[target];
  const int width = m->n_columns;
  auto* result = alloc_array<LevLMatrix>(pool, 1);
  result->model = m;
  result->n_rows = t.n_columns;
  result->rows = alloc_array<double>(pool, static_cast<size_t>(t.n_columns) * width);

  std::vector<double> sums;
  if (ds != nullptr) {
    void* own = reg->source->ds;
    const bool other = ds != own;
    // What the pass changes, to be restored.
    const int32_t n_cont = m->n_cont;
    const int32_t n_resp = reg->n_resp;
    LevVar* weight = reg->weight;
    LevVar* freq = reg->freq;
    std::vector<HostVarDescriptor*> class_desc(m->n_class), cont_desc(m->n_cont);
    for (int k = 0; k < m->n_class; ++k) class_desc[k] = m->class_vars[k].desc;
    for (int k = 0; k < m->n_cont; ++k) cont_desc[k] = m->cont_vars[k].desc;
    HostVarDescriptor* weight_desc = weight != nullptr ? weight->desc : nullptr;
    HostVarDescriptor* freq_desc = freq != nullptr ? freq->desc : nullptr;
    // Uses the saved n_cont because the model's own count may be zero during the pass. It must run
    // on each way out once the pass has changed anything, including before xexit.
    auto restore = [&]() {
      m->n_cont = n_cont;
      reg->n_resp = n_resp;
      reg->weight = weight;
      reg->freq = freq;
      for (int k = 0; k < m->n_class; ++k) m->class_vars[k].desc = class_desc[k];
      for (int k = 0; k < n_cont; ++k) m->cont_vars[k].desc = cont_desc[k];
      if (weight != nullptr) weight->desc = weight_desc;
      if (freq != nullptr) freq->desc = freq_desc;
      if (reg->source->readlist != nullptr) xvgett(reg->source->readlist);
      reg->source->readlist = nullptr;
      reg->source->ds = own;
    };
    if (other) {
      if (sync != 0 && (xvallv(ds), xvsele(ds), xbysync(own, ds)) != 0) {
        xpmlog(183, 109);
        xexit(kExitSetup, 0);
      }
      if (!average) {
        // With margins, continuous variables only count observations, so they are held at 1 and
        // hidden from the model; CheckData then does not require them in the other data set.
        for (int k = 0; k < m->n_cont; ++k) reg->cur_cont[k] = 1.0;
        m->n_cont = 0;
      }
      int wf = 0, ff = 0;
      if (CheckData(reg, ds, &wf, &ff) != 0) {
        restore();
        return nullptr;
      }
      if (!wf) reg->weight = nullptr;
      if (!ff) reg->freq = nullptr;
    } else if (reg->source->readlist != nullptr) {
      xvgett(reg->source->readlist);
      reg->source->readlist = nullptr;
    }
    // With no responses to read, an observation with a missing response still counts in the
    // margins.
    reg->n_resp = 0;
    std::vector<double> row(width);
    std::vector<int> counts(t.n_columns, 0);
    sums.assign(width, 0.0);
    int used = 0;
    double w = 1, f = 1;
    xbyrwnd(ds, 'B');
    while (reg->get_next(reg) != 0) {
      if (zlevrgd(reg, nullptr, &w, &f) != 0) continue;
      // Continuous effects count observations in the margins.
      if (!average)
        for (int e = 0; e < m->n_effects; ++e)
          if (m->effects[e].n_cont > 0) m->current[e].value = 1.0;
      zlevrgx(reg, nullptr, nullptr, row.data());
      ++used;
      if (average) {
        // Such an observation has no row to add to, though it already counted as used.
        const int combo = m->current[target].combo;
        if (combo < 0 || combo >= t.n_columns) continue;
        double* out = result->rows + static_cast<size_t>(combo) * width;
        for (int j = 0; j < width; ++j) out[j] += row[j];
        ++counts[combo];
      } else {
        for (int j = 0; j < width; ++j) sums[j] += row[j];
      }
    }
    if (used == 0) {
      restore();
      xpmlog(183, 182);
      xexit(kExitSetup, 0);
    }
    restore();
    if (average) {
      for (int r = 0; r < t.n_columns; ++r)
        if (counts[r] > 0)
          for (int j = 0; j < width; ++j) result->rows[static_cast<size_t>(r) * width + j] /= counts[r];
      return result;
    }
  }
  std::vector<LsmEffectAccess> blocks(m->n_effects);
  for (int e = 0; e < m->n_effects; ++e) blocks[e] = LsmEffectAccess{EfNumberOf, NextNestGroup, &m->effects[e]};
  LsmModelView view{blocks.data(), ModNumberOf, ModOption, m};
  // The column sums serve as observed margins: sums of 30 and 10 in one nesting group become
  // coefficients 0.75 and 0.25 before weighting. Without a data set the null pointer selects equal
  // margins.
  zlsmean(result->rows, &view, target, weights, ds != nullptr ? sums.data() : nullptr, Compatible);
  return result;
}
