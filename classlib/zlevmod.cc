// Building a model description from the parse result, effect containment and
// the small list routines of the classification library.
#include "classlib/zlevmod.h"

#include <algorithm>
#include <cstring>

#include "classlib/xsparse.h"
#include "classlib/zlevint.h"
#include "frame/services.h"
#include "frame/strings.h"
#include "frame/xinit.h"
#include "frame/zgetnmr.h"

namespace {

using qor::lev::alloc_array;
using qor::lev::alloc_zeroed;
using qor::lev::task_memory;

// The source needs no terminating NUL, as exactly n bytes are read. With n = 0 the result is an
// empty string, not null.
char* copy_text(HostMemHandler* h, const char* text, int n) {
  char* out = alloc_array<char>(h, static_cast<size_t>(n) + 1);
  if (n > 0) std::memcpy(out, text, static_cast<size_t>(n));
  out[n] = '\0';
  return out;
}

// Records of the variables of one list of the procedure statement.
void build_vars(HostMemHandler* h, void* ds, const OptionSlot& slot, bool is_class, const LevDefaults& dflt,
                int32_t* count, LevVar** vars) {
  const int n = slot_count(slot);
  *count = n;
  *vars = alloc_array<LevVar>(h, static_cast<size_t>(n));
  const auto* numbers = static_cast<const int16_t*>(slot.list);
  for (int i = 0; i < n; ++i) {
    LevVar& v = (*vars)[i];
    // Continuous variables keep the zeros of the allocation in these fields.
    if (is_class) {
      // The order is marked as not given instead of taking dflt.order, so the two cases can still
      // be told apart later.
      v.order = 'U';
      v.coding = dflt.coding;
      v.missing_level = dflt.missing_level;
      v.ref_level = dflt.ref_level;
      v.descending = dflt.descending;
    }
    void* desc = nullptr;
    xvname(ds, numbers[i], &desc);
    v.desc = static_cast<HostVarDescriptor*>(desc);
    // The descriptor stays null when xvname supplies none, and such a variable keeps its record
    // without one.
    if (v.desc != nullptr) v.desc->number = numbers[i];
  }
}

// Equal as multisets: same length and the same items with the same counts.
bool same_multiset(const int32_t* a, int na, const int32_t* b, int nb) {
  // With equal lengths it is enough to check the items of a: once their counts agree, b has no
  // room for another item. X, X, Y against X, Y, Y fails because X occurs twice and once.
  if (na != nb) return false;
  for (int i = 0; i < na; ++i) {
    const int ca = static_cast<int>(std::count(a, a + na, a[i]));
    const int cb = static_cast<int>(std::count(b, b + nb, a[i]));
    if (ca != cb) return false;
  }
  return true;
}

}  // namespace

int zlevmod(LevModel* model, void* ds, int cont_list, int class_list, const ParsedStatement* statement,
            int effect_list, int no_int, int full_rank) {
  HostMemHandler* h = task_memory();
  // Must come before the build_vars calls, which copy these values into every CLASS variable.
  model->defaults = LevDefaults{'M', 0, 0, -2, 0};
  const ModuleContext* ctx = qor_module_context();
  const auto* proc = ctx != nullptr ? static_cast<const ParsedStatement*>(ctx->stmt_list) : nullptr;
  if (cont_list >= 0 && proc != nullptr)
    build_vars(h, ds, proc->slots[cont_list], false, model->defaults, &model->n_cont, &model->cont_vars);
  if (class_list >= 0 && proc != nullptr)
    build_vars(h, ds, proc->slots[class_list], true, model->defaults, &model->n_class, &model->class_vars);
  if (effect_list < 0 || statement == nullptr) return 0;

  const OptionSlot& slot = statement->slots[effect_list];
  const int n = slot_count(slot);
  const auto* nodes = static_cast<ParsedEffect* const*>(slot.list);
  // The extra element in front is room for the intercept, so adding it moves no record. With two
  // effects they sit in block[1] and block[2], and effects starts at block + 1 or, with an
  // intercept, at block.
  LevEffect* block = alloc_array<LevEffect>(h, static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) zlevlmf(&block[i + 1], nodes[i]);
  model->effects = block + 1;
  model->n_effects = n;
  model->flags = static_cast<uint8_t>(no_int ? (model->flags | kLevNoInt) : (model->flags & ~kLevNoInt));
  model->flags = static_cast<uint8_t>(full_rank ? (model->flags | kLevFullRank) : (model->flags & ~kLevFullRank));
  if (!no_int) {
    model->effects = block;
    block[0].name = copy_text(h, "Intercept", 9);
    // The intercept has no CLASS variables and so exactly one combination; its lists, counts and
    // column fields stay zero from the allocation.
    block[0].n_combos = 1;
    ++model->n_effects;
  }
  // Allocated last, because n_effects now includes the intercept and each effect needs an element.
  model->current = alloc_array<LevCurrent>(h, static_cast<size_t>(model->n_effects));
  return 0;
}

void zlevlmf(LevEffect* effect, const ParsedEffect* node) {
  HostMemHandler* h = task_memory();
  const int nc = node->cont_count, nx = node->crossed_count, nn = node->nested_count;
  const int ncls = nx + nn;
  effect->n_cont = nc;
  effect->cont = alloc_array<int32_t>(h, static_cast<size_t>(nc));
  // Repeats are kept, since X*X must stay distinct from X when zlevefc compares the lists.
  for (int i = 0; i < nc; ++i) effect->cont[i] = node->var_list[i];
  // Index block: crossed, nested, then the place values.
  int32_t* block = alloc_array<int32_t>(h, 2 * static_cast<size_t>(ncls));
  // Crossed 3, 1 and nested 2 give a block of six: 1, 3 and 2 after sorting, then three place
  // values still 0. The crossed, nested, class_vars and place pointers all refer into this one
  // block, so none of them can be freed or resized alone.
  for (int i = 0; i < nx; ++i) block[i] = node->crossed_list[i];
  for (int i = 0; i < nn; ++i) block[nx + i] = node->nested_list[i];
  // The combination lookup needs each list in CLASS order, whatever order
  // the effect was written in (B*A is the effect A*B).
  std::sort(block, block + nx);
  // The two parts are sorted separately; one sort over both would mix nested variables into the
  // crossed list.
  std::sort(block + nx, block + ncls);
  effect->n_crossed = nx;
  effect->crossed = block;
  effect->n_nested = nn;
  effect->nested = block + nx;
  effect->n_class = ncls;
  effect->class_vars = block;
  effect->place = block + ncls;
  // An effect with CLASS variables starts at 0 because its combinations are known only after the
  // data have been read.
  effect->n_combos = ncls == 0 ? 1 : 0;

  const char* text = node->name_text != nullptr ? node->name_text : "";
  const int len = node->name_length;
  // The intercept (an effect of no variables) is spelled "Intercept"; an
  // effect of a variable named INTERCEPT keeps the variable's name.
  if (nc + ncls == 0 && wzstrip(text, len) == 9 && wzstcmn(text, 9, "INTERCEPT", 9, 0) == 0) {
    effect->name = copy_text(h, "Intercept", 9);
  } else {
    effect->name = copy_text(h, text, len);
  }
}

int zlevefc(const LevEffect* a, const LevEffect* b) {
  if (a == b) return 0;
  // Different continuous parts rule out containment whatever the CLASS variables are, so X*A and A
  // give 999.
  if (!same_multiset(a->cont, a->n_cont, b->cont, b->n_cont)) return 999;
  // An effect without CLASS variables, such as the intercept, has an empty set and so yields -1
  // against A.
  return zlstcmp(a->class_vars, a->n_class, b->class_vars, b->n_class, sizeof(int32_t));
}

int zlstmem(const void* list, int n, const void* item, int size) {
  const auto* p = static_cast<const unsigned char*>(list);
  for (int i = 0; i < n; ++i)
    if (std::memcmp(p + static_cast<size_t>(i) * size, item, static_cast<size_t>(size)) == 0) return i;
  // The length of the list serves as the "not found" result, so callers must test for a position
  // below n.
  return n;
}

int zlstcmp(const void* a, int na, const void* b, int nb, int size) {
  const auto* p = static_cast<const unsigned char*>(a);
  int c = 0;
  for (int i = 0; i < na; ++i)
    if (zlstmem(b, nb, p + static_cast<size_t>(i) * size, size) < nb) ++c;
  // All of a was found in b. c can exceed nb only when a repeats items, and that counts as equal.
  // An empty a gives 0 against an empty b and -1 against any other.
  if (c == na) return c == nb ? 0 : (c < nb ? -1 : 0);
  // A, B against A has c = 1 and nb = 1, which gives 1; A, B against B, C also has c = 1 but nb =
  // 2, which gives 999.
  return c >= nb ? 1 : 999;
}

int zlstmel(const NameListBlock* names, int n, const char* name, int length) {
  for (int i = 0; i < n; ++i) {
    const char* text = nullptr;
    int len = 0;
    // An entry that zgetnmr cannot deliver is passed over but still counts in the numbering, so
    // the result remains an index into the host list.
    if (zgetnmr(names, i, &text, &len) != 0) continue;
    // The lengths are compared first, so memcmp reads no further than either name goes.
    if (len == length && std::memcmp(text, name, static_cast<size_t>(length)) == 0) return i;
  }
  return n;
}

int zlstjn(const void* a, int na, int* pos_a, const void* b, int nb, int* pos_b, int size) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  int pairs = 0;
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j)
      if (std::memcmp(p + static_cast<size_t>(i) * size, q + static_cast<size_t>(j) * size,
                      static_cast<size_t>(size)) == 0) {
        // Both arrays are filled at the same index, so pos_a[p] and pos_b[p] belong together.
        // Repeated items pair with every match: X, X against X, Y gives (0, 0) and (1, 0). A
        // caller's array may therefore need up to na * nb elements.
        if (pos_a != nullptr) pos_a[pairs] = i;
        if (pos_b != nullptr) pos_b[pairs] = j;
        ++pairs;
      }
  return pairs;
}
