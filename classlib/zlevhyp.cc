// Hypothesis rows of fixed effects (see zlevhyp.h).
#include "classlib/zlevhyp.h"

#include <cmath>
#include <cstring>

#include "classlib/zlevint.h"
#include "classlib/zss.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "numeric/zreltol.h"

namespace {

using qor::lev::alloc_array;
using qor::lev::packed_index;

// ---- the model as zss reads it ----

struct HypContext {
  RmlHypWork* work;
  // The context field of this view points back at the HypContext that holds it, which is how the
  // callbacks below get from a bare HypView to the work record. The object must stay in place
  // while zss uses the view.
  HypView view;
};

// Hands out the caller's own flag array, not a copy, so a change made through this pointer is seen
// when type3 counts and copies the kept rows.
int16_t* HActive(const HypView* v) { return static_cast<HypContext*>(v->context)->work->active; }
double HZeta(const HypView* v) { return static_cast<HypContext*>(v->context)->work->tolerance; }

int EfNumberOf(const HypEffectBlock* b, int kind) {
  const auto* e = static_cast<const LevEffect*>(b->context);
  return kind == 0 ? e->n_columns : kind == 1 ? e->first_column : 0;
}

int ModNumberOf(const HypView* v, int kind) {
  const LevModel* m = static_cast<const LevModel*>(v->model_context);
  return kind == 0 ? m->n_effects : kind == 1 ? m->n_columns : 0;
}

int ModOption(const HypView* v, int kind) {
  const LevModel* m = static_cast<const LevModel*>(v->model_context);
  return kind == 2 ? ((m->flags & kLevNoInt) ? 1 : 0) : 0;
}

int ModEffCompare(const HypView* v, int i, int j) {
  const LevModel* m = static_cast<const LevModel*>(v->model_context);
  return zlevefc(&m->effects[i], &m->effects[j]);
}

RmlHypRows* result(RmlHypWork* w, int k, HostMemHandler* pool) {
  auto* r = static_cast<RmlHypRows*>(vmalcp_handler(pool, sizeof(RmlHypRows), 0x1004));
  if (r == nullptr) xexit(kExitMemory, 0);
  r->model = w->model;
  r->k = k;
  r->rows = nullptr;
  // An effect without a usable column still gets a record, with k 0 and rows null; a null record
  // is left to the Type 2 start and end calls.
  if (k > 0) {
    const size_t bytes = sizeof(double) * static_cast<size_t>(k) * static_cast<size_t>(w->model->n_columns);
    r->rows = static_cast<double*>(vmalcp_handler(pool, bytes, 0x1006));
    if (r->rows == nullptr) xexit(kExitMemory, 0);
    // type2 counts a column in k before it knows the outcome of the sweep; a row it then does not
    // fill stays zero at the end of the block.
    std::memset(r->rows, 0, bytes);
  }
  return r;
}

// The least adjusted diagonal of column i that is not taken for aliased:
// the tolerance times the column's diagonal before any sweep when the
// caller gives it, else the tolerance itself.
double alias_threshold(const RmlHypWork* w, int i) {
  if (w->columnSize == nullptr) return w->tolerance;
  const double t = zreltol(w->tolerance, w->columnSize[i]);
  // A threshold of 0 would let a zero diagonal pass the >= tests in type2, so a product that is
  // not positive gives way to the plain tolerance.
  return t > 0 ? t : w->tolerance;
}

// Sweeps column i of the Type 2 matrix and flips its state.
void sweep_column(RmlHypWork* w, int i) {
  const int n = w->model->n_columns;
  double* state = w->sweepState;
  // Read before zsweep changes the matrix in place, because the limit passed to it is relative to
  // the diagonal on entry.
  const double d = w->matrix[packed_index(i, i)];
  if (zsweep(w->matrix, i, n, w->sweepStatus, state + 2 * n, std::fabs(d) * w->tolerance) != 0) state[i] = -state[i];
}

RmlHypRows* type2(int effect, RmlHypWork* w, HostMemHandler* pool) {
  LevModel* m = w->model;
  const int n = m->n_columns;
  HostMemHandler* h = qor::lev::task_memory();
  if (effect < 0) {
    w->sweepState = alloc_array<double>(h, 3 * static_cast<size_t>(n));
    w->sweepStatus = alloc_array<char>(h, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // -1 means swept and 1 unswept. The active flags must describe the matrix as handed in,
      // since later calls sweep only where this state differs from the wanted one.
      w->sweepState[i] = w->active[i] ? -1.0 : 1.0;
      w->sweepStatus[i] = w->active[i] ? '1' : '0';
    }
    return nullptr;
  }
  if (effect >= m->n_effects) {
    qor::lev::release(h, w->sweepState);
    qor::lev::release(h, w->sweepStatus);
    // With the pointers nulled, a repeated end call frees nothing, as release ignores null.
    w->sweepState = nullptr;
    w->sweepStatus = nullptr;
    return nullptr;
  }
  double* state = w->sweepState;
  double* wanted = state + n;
  const LevEffect& e = m->effects[effect];
  const int c0 = e.first_column, c1 = e.first_column + e.n_columns;
  // 1: the columns of the effect and of the effects that contain it stay
  // unswept; every other effect is adjusted for.
  for (int f = 0; f < m->n_effects; ++f) {
    const LevEffect& ef = m->effects[f];
    // For A in a model with Intercept, A, B and A*B, the columns of A and A*B get 1, those of
    // Intercept and B get -1.
    const double want = f == effect || zlevefc(&ef, &e) == 1 ? 1.0 : -1.0;
    for (int c = ef.first_column; c < ef.first_column + ef.n_columns; ++c) wanted[c] = want;
  }
  // 2: sweep passes; an aliased column (diagonal below the tolerance) gets a
  // zero diagonal instead.
  int last;
  do {
    last = 0;
    for (int i = 0; i < n; ++i) {
      if (state[i] == wanted[i]) continue;
      double& d = w->matrix[packed_index(i, i)];
      // The threshold guards only columns about to be swept in; a swept one is swept back whatever
      // its diagonal. The test uses the diagonal as the earlier sweeps have left it.
      if (state[i] < 0 || d >= alias_threshold(w, i)) {
        sweep_column(w, i);
        last = i;
      } else {
        d = 0.0;
      }
    }
  } while (last != 0);
  // 3: the effect's own columns that are not aliased.
  int k = 0;
  for (int c = c0; c < c1; ++c) {
    // Testing and sweeping alternate, so of two identical columns the second finds its diagonal
    // reduced to about 0 and is left out. The columns stay swept on return, and state carries that
    // to the next call.
    if (state[c] > 0 && w->matrix[packed_index(c, c)] >= alias_threshold(w, c)) {
      ++k;
      sweep_column(w, c);
    }
  }
  // 4: one row per swept column of the effect: 1 at the column, the
  // adjusted coefficients of the unswept columns.
  RmlHypRows* r = result(w, k, pool);
  int made = 0;
  for (int c = c0; c < c1 && made < k; ++c) {
    if (state[c] > 0) continue;
    double* row = r->rows + static_cast<size_t>(made++) * static_cast<size_t>(n);
    for (int j = 0; j < n; ++j) {
      // With c = 4, an unswept column 2 takes minus element (4, 2) and an unswept column 6 takes
      // element (6, 4) as stored; state[j] is 1 in both cases.
      if (j == c)
        row[j] = 1.0;
      else if (state[j] < 0)
        row[j] = 0.0;
      else
        row[j] = j < c ? -w->matrix[packed_index(c, j)] * state[j] : w->matrix[packed_index(j, c)];
    }
  }
  return r;
}

RmlHypRows* type3(int effect, RmlHypWork* w, HostMemHandler* pool) {
  LevModel* m = w->model;
  const int n = m->n_columns;
  HostMemHandler* h = qor::lev::task_memory();
  auto** rows = alloc_array<double*>(h, static_cast<size_t>(n));
  // The row pointers refer into the caller's matrix, so writes through them land there. With n =
  // 3, row 2 starts at element 6.
  for (int i = 0; i < n; ++i) rows[i] = w->matrix + static_cast<size_t>(i) * static_cast<size_t>(n);
  auto* blocks = alloc_array<HypEffectBlock>(h, static_cast<size_t>(m->n_effects));
  for (int f = 0; f < m->n_effects; ++f) blocks[f] = HypEffectBlock{&EfNumberOf, nullptr, &m->effects[f]};
  HypContext ctx{w, HypView{}};
  HypView& v = ctx.view;
  v.active = &HActive;
  v.tolerance = &HZeta;
  v.context = &ctx;
  v.rows = rows;
  v.effects = blocks;
  v.model_number_of = &ModNumberOf;
  v.model_option = &ModOption;
  v.compare = &ModEffCompare;
  v.model_context = m;
  zss(0, &v, effect);
  zss(3, &v, effect);
  const LevEffect& e = m->effects[effect];
  int k = 0;
  // Counts flags that are not 0 instead of adding them up, the same test the copy loop uses, so k
  // matches the rows copied. Flags 1, 0, 1 give k = 2. Both loops must follow the zss calls, which
  // can reach the flags through the view.
  for (int c = e.first_column; c < e.first_column + e.n_columns; ++c) k += w->active[c] != 0;
  RmlHypRows* r = result(w, k, pool);
  int made = 0;
  for (int c = e.first_column; c < e.first_column + e.n_columns; ++c)
    if (w->active[c] != 0)
      std::memcpy(r->rows + static_cast<size_t>(made++) * static_cast<size_t>(n), rows[c], sizeof(double) * static_cast<size_t>(n));
  // Only the pointer array goes; the matrix stays with the caller and the result has its own copy
  // of the rows.
  qor::lev::release(h, rows);
  qor::lev::release(h, blocks);
  return r;
}

}  // namespace

RmlHypRows* rmllevs(int type, int effect, RmlHypWork* work, HostMemHandler* pool) {
  // Any type other than 2 takes the Type 3 path, where effect is used directly as an index, so -1
  // and n_effects are valid for Type 2 only.
  return type == 2 ? type2(effect, work, pool) : type3(effect, work, pool);
}
